// TLS for the test's own HTTPS services on 127.0.0.1.

import { readFile } from 'node:fs/promises';
import { join } from 'node:path';

import { execFile } from './app.mjs';

/** A certificate authority of this run and a certificate for 127.0.0.1 signed by it. */
export async function testCertificates(dir) {
  const at = (name) => join(dir, name);
  const openssl = (...args) => execFile('openssl', args);
  await openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=Zelvo e2e CA', '-keyout', at('ca.key'), '-out', at('ca.pem'));
  await openssl('req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=127.0.0.1', '-keyout', at('server.key'), '-out', at('server.csr'));
  await execFile('sh', ['-c', `printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' > '${at('server.ext')}'`]);
  await openssl('x509', '-req', '-in', at('server.csr'), '-CA', at('ca.pem'), '-CAkey', at('ca.key'), '-CAcreateserial', '-days', '2', '-extfile', at('server.ext'), '-out', at('server.pem'));
  return { caFile: at('ca.pem'), key: await readFile(at('server.key')), cert: await readFile(at('server.pem')) };
}
