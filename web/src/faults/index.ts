export * from './report';
export * from './faultStore';
export * from './views';
export * from './actions';
export * from './LanStatusListener';
export * from './OutputFaultNotice';
export * from './amperage';
