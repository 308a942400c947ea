// @vitest-environment node
import { beforeEach, describe, expect, it } from 'vitest';
import { createAppStore } from './appStore';
import { statusShownAt, useStatusPlace, type StatusPlace } from './statusPlace';

const at = (screen: string | null, deviceId: string | null): StatusPlace => ({ screen, deviceId });

describe('a status text belongs to the screen and controller it came from', () => {
  it.each([
    ['its own screen and controller', at('manual-testing', 'a'), at('manual-testing', 'a'), true],
    ['another screen of the same controller', at('manual-testing', 'a'), at('wifi-settings', 'a'), false],
    ['the same screen of another controller', at('show-editor', 'wifi-one'), at('show-editor', 'ble-two'), false],
    ['any screen of its controller, when it names none', at(null, 'a'), at('about', 'a'), true],
    ['but never another controller', at(null, 'a'), at('about', 'b'), false],
    ['the Device Manager, which has no controller', at('devices', null), at('devices', null), true],
    ['a workspace screen once a controller is open', at('show-editor', null), at('show-editor', 'a'), false],
    ['everywhere, for the start text', null, at('storage', 'a'), true],
  ])('%s', (_case, origin, place, shown) => {
    expect(statusShownAt(origin, place)).toBe(shown);
  });

  beforeEach(() => useStatusPlace.setState({ place: at(null, null) }));

  it('is filed where the user is when it is reported, unless the reporter names its place', () => {
    const store = createAppStore();
    useStatusPlace.getState().setPlace(at('manual-testing', 'a'));
    store.getState().setScanMessage('Output 1 OFF.');
    expect(store.getState().scanMessageOrigin).toEqual(at('manual-testing', 'a'));
    store.getState().setScanMessage('Loaded device data over WiFi.', at(null, 'b'));
    expect(store.getState().scanMessageOrigin).toEqual(at(null, 'b'));
    // The same text from another place is a new report.
    useStatusPlace.getState().setPlace(at('wifi-settings', 'a'));
    store.getState().setScanMessage('Loaded device data over WiFi.');
    expect(store.getState().scanMessageOrigin).toEqual(at('wifi-settings', 'a'));
  });
});

describe('a status text of a section of a screen', () => {
  const inSection = (screen: string, section: string | null): StatusPlace => ({ screen, deviceId: 'a', section });

  it.each([
    ['its own section', inSection('storage', 'media'), inSection('storage', 'media'), true],
    ['another section of the screen', inSection('storage', 'media'), inSection('storage', 'triggers'), false],
    ['the screen as a whole, from a section', inSection('storage', 'media'), inSection('storage', null), false],
    ['a text of the whole screen, in any section', inSection('storage', null), inSection('storage', 'triggers'), true],
  ])('shows in %s: %s', (_case, origin, place, shown) => {
    expect(statusShownAt(origin, place)).toBe(shown);
  });

  beforeEach(() => useStatusPlace.setState({ place: at(null, null), section: null }));

  it('is filed with the section the screen shows, and only while that screen is shown', () => {
    const store = createAppStore();
    useStatusPlace.getState().setPlace(at('storage', 'a'));
    useStatusPlace.getState().setSection({ screen: 'storage', name: 'media' });
    store.getState().setScanMessage('Loaded 1 file(s) from Internal /media.');
    expect(store.getState().scanMessageOrigin).toEqual(inSection('storage', 'media'));
    // The same text reported from another section is a new report.
    useStatusPlace.getState().setSection({ screen: 'storage', name: 'triggers' });
    store.getState().setScanMessage('Loaded 1 file(s) from Internal /media.');
    expect(store.getState().scanMessageOrigin).toEqual(inSection('storage', 'triggers'));
    // A section left behind by a screen no longer shown counts for nothing.
    useStatusPlace.getState().setPlace(at('about', 'a'));
    store.getState().setScanMessage('Device renamed to "Attic".');
    expect(store.getState().scanMessageOrigin).toEqual(at('about', 'a'));
  });
});
