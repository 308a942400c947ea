export * from './curve';
export * from './protection';
export { CAPTURE_PERIOD_MS, MotorCapture, type CaptureMotor } from './capture';
export { MotorKeepAlive, type MotorDirection, type MotorRunSender } from './keepAlive';
export { MotorProtectionPanel, PROTECTION_POLL_MS } from './MotorProtectionPanel';
export { OverloadForm, OverloadHint, useOverloadFields } from './OverloadForm';
export { pollOneAtATime } from './poll';
export { endMotorSteps, inMotorOrder } from './order';
