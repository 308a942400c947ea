// Firmware images for simulated controllers and a server they download them
// from. A simulated controller fetches only from this machine over plain HTTP
// and reads an image as src/devsim/firmware_ota.hpp describes: 0xE9 at byte 0,
// the application description (magic 0xABCD5432, little-endian) at byte 32,
// the version at byte 48 and the hardware variant at byte 80 (32 bytes each).
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';

export function simFirmwareImage(version, variant, size = 4096) {
  const image = Buffer.alloc(Math.max(size, 288));
  image[0] = 0xe9;
  image[1] = 1;
  image.writeUInt32LE(0xabcd5432, 32);
  image.write(version.slice(0, 31), 48, 'latin1');
  image.write(variant.slice(0, 31), 80, 'latin1');
  for (let i = 288; i < image.length; i++) image[i] = (i * 131 + version.length) & 0xff;
  return image;
}

// Serves `image` at /firmware.bin on 127.0.0.1; answers {url, sha256, size, close}.
export async function serveFirmware(image) {
  const server = createServer((request, response) => {
    if (request.url !== '/firmware.bin') {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': image.length });
    response.end(image);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/firmware.bin`,
    sha256: createHash('sha256').update(image).digest('hex'),
    size: image.length,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
