// Hands the channel what it needs to reach a device over the LAN. The
// modules that find endpoints and serials use the channel themselves, so the
// channel cannot import them; this module, loaded at start (and by the route
// tests' kit), joins them.

import { provideEndpoints } from './channel';
import { knownSerial } from './deviceSerials';
import { resolveLanEndpoint } from './lanResolve';

provideEndpoints({ resolve: resolveLanEndpoint, serialOf: knownSerial });
