// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { hasReleaseNotes, isHttpsUrl, isNewerVersion, otaErrorText, progressMessage } from './firmwareModel';

describe('isNewerVersion', () => {
  it.each([
    ['1.4', 'v1.4.0', false],
    ['1.5.0-rc1', '1.4.9', true],
    ['1.10', '1.9', true],
    ['v1.10', '1.9.9', true],
    ['1.9', '1.10', false],
    ['1.2', '1.2.0', false],
    ['1.2.1', '1.2', true],
    ['2.0.0-beta', '2.0.0', false],
    ['2.0.0+build.7', '1.99', true],
    ['V3', 'v2.9', true],
    [' 1.4.1 ', '1.4.0', true],
    ['1.x.5', '1.0.4', true],
    ['1.4.0', '1.4.0', false],
    ['1.3.9', '1.4.0', false],
    ['', '1.0', false],
    ['1.0', '', false],
    [null, '1.0', false],
    ['1.0', undefined, false],
    ['latest', '1.0', false],
    ['2.0', 'unknown', false],
  ])('%j against %j → %s', (candidate, current, newer) => {
    expect(isNewerVersion(candidate, current)).toBe(newer);
  });
});

describe('the progress banner', () => {
  it.each([
    ['no_wifi', "Firmware updates download over WiFi, but this device isn't connected to a network. Connect it to WiFi in the WiFi Settings panel, then try again."],
    ['wrong_variant', "This firmware is built for a different hardware model and can't be installed on this device."],
    ['download: bad_hash (sha256 mismatch)', 'The downloaded file failed its integrity check — the download may be corrupted. Please try again.'],
    ['no_url', 'No firmware download link was available for this device.'],
    ['http timeout', 'The device timed out downloading the update. Check its WiFi signal and try again.'],
    ['task_fail', "The device couldn't start the update — it has run out of working memory. Reboot the device, then try the update again before doing anything else with it."],
    ['busy', 'An update is already running on this device. Wait for it to finish.'],
    // The table's order decides when a message carries two codes.
    ['busy after timeout', 'The device timed out downloading the update. Check its WiFi signal and try again.'],
    ['flash_write', "The update couldn't be completed (flash_write). Please try again."],
    [undefined, "The update couldn't be completed (unknown). Please try again."],
    ['', "The update couldn't be completed (unknown). Please try again."],
  ])('error %j reads as its sentence', (msg, text) => {
    expect(otaErrorText(msg)).toBe(text);
  });

  it.each([
    ['{"ota":"progress","pct":42}', { text: 'Downloading… 42%', error: false }],
    ['{"ota":"progress"}', { text: 'progress', error: false }],
    ['{"ota":"verifying"}', { text: 'Verifying…', error: false }],
    ['{"ota":"complete"}', { text: '✓ Complete — device rebooting', error: false }],
    ['{"ota":"complete","version":"2.5.0"}', { text: '✓ Complete — now running v2.5.0', error: false }],
    ['{"ota":"error","msg":"x bad_hash y"}', { text: 'The downloaded file failed its integrity check — the download may be corrupted. Please try again.', error: true }],
    ['{"ota":"error"}', { text: "The update couldn't be completed (unknown). Please try again.", error: true }],
    ['{"ota":"Starting update…"}', { text: 'Starting update…', error: false }],
    ['OTA started', { text: 'OTA started', error: false }],
    ['{"ok":true}', undefined],
    ['', undefined],
    [null, undefined],
  ])('progress text %j', (progress, message) => {
    expect(progressMessage(progress)).toEqual(message);
  });
});

describe('small rules', () => {
  it('shows release notes only when they hold more than full stops and spaces', () => {
    expect([hasReleaseNotes('Fixes.'), hasReleaseNotes(' . .. \n'), hasReleaseNotes(''), hasReleaseNotes(null)]).toEqual([
      true,
      false,
      false,
      false,
    ]);
  });

  it.each([
    ['https://fw.example.com/brava-2.4.1.bin', true],
    ['HTTPS://fw.example.com/a.bin', true],
    ['http://fw.example.com/a.bin', false],
    ['ftp://fw.example.com/a.bin', false],
    ['file:///tmp/a.bin', false],
    ['fw.example.com/a.bin', false],
    ['https://', false],
  ])('flashing %s is allowed: %s', (url, allowed) => {
    expect(isHttpsUrl(url)).toBe(allowed);
  });
});
