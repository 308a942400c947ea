// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { documentText, type ShowResponse } from '../../model';
import { fixture, output, seq, show } from '../../testing/showFixtures';
import {
  addDmxFixture,
  channelMapWith,
  durationFieldText,
  durationFollowsNote,
  durationFromField,
  hasRealTimeClock,
  interruptInputCount,
  postDelayFromField,
  toggleInterruptInput,
  withLightning,
} from './showActions';
import {
  PLAYING_TOOLTIP,
  playHighlightMs,
  playTooltip,
  playTriggerNumber,
  savePillText,
  sendFileName,
  showStatusBadge,
  stopTooltip,
  transportBlockReason,
  type BlockInput,
} from './transport';
import { nextSelectedShowId, storedDocumentOf, triggerLabel, workingCopyCause, type StoredSource } from './workingCopy';
import { replaceWorkingCopy, useKeptDeviceVersion, type WorkingCopyEditor } from '../../stores/workingCopy';
import { seededRandom } from '../../testing/showFixtures';

const doc = (name: string): ShowResponse => ({ shows: [show({ name })] });

describe('working copy and background filings', () => {
  const stored = doc('device');
  const at = (source: Partial<StoredSource> = {}): StoredSource => ({ deviceId: 'dev', file: 'trigger1.json', stored, ...source });
  const baseline = documentText(stored);
  const edited = doc('edited');

  it.each([
    ['the first look', null, at(), 'asked'],
    ['another device, edits or not', at({ deviceId: 'other' }), at(), 'asked'],
    ['another file (a tab change)', at({ file: 'trigger2.json' }), at(), 'asked'],
    ['the same file under another spelling', at({ file: '/trigger1.json ' }), at(), null],
    ['nothing new', at(), at(), null],
    ['a new filing', at({ stored: doc('older') }), at(), 'filed'],
  ] as const)('%s → %s', (_case, previous, next, cause) => {
    expect(workingCopyCause(previous, next)).toBe(cause);
  });

  /** A working copy holding `working` edited from `base`, as the editor keeps it. */
  const editorWith = (working: ShowResponse | null, base: string | null) => {
    const state = { timelineEditorResponse: working, timelineEditorBaseline: base };
    const set = (field: keyof typeof state) => (value: unknown) => void ((state as Record<string, unknown>)[field] = value);
    return {
      state,
      editor: {
        ...state,
        setTimelineEditorResponse: set('timelineEditorResponse'),
        setTimelineEditorBaseline: set('timelineEditorBaseline'),
        setSelectedTimelineClipId: () => undefined,
        setTimelineClipEditor: () => undefined,
        setTimelineClipEditorError: () => undefined,
        setTimelineContextMenu: () => undefined,
      } as unknown as WorkingCopyEditor,
    };
  };

  it.each([
    ['a filing with nothing unsaved', stored, baseline, doc('older'), 'filed', 'replaced', null],
    ['a filing over unsaved edits', edited, baseline, doc('older'), 'filed', 'kept', 'older'],
    ['the commit of a save: the filing equals the edits', edited, baseline, edited, 'filed', 'replaced', null],
    // A reload reads the very file the edits started from: nothing new to offer.
    ['the device’s copy unchanged, read again', edited, baseline, doc('device'), 'filed', 'kept', null],
    ['the filing went away (a reload runs)', edited, baseline, null, 'filed', 'kept', null],
    ['a replacement the user asked for', edited, baseline, doc('older'), 'asked', 'replaced', null],
  ] as const)('%s: %s', (_case, working, base, document, cause, outcome, offered) => {
    useKeptDeviceVersion.setState({ offered: null });
    const { editor, state } = editorWith(working, base);
    expect(replaceWorkingCopy(editor, document, cause)).toBe(outcome);
    expect(useKeptDeviceVersion.getState().offered?.shows[0]?.name ?? null).toBe(offered);
    if (outcome === 'kept') expect(state.timelineEditorResponse).toBe(working);
    else expect(state.timelineEditorBaseline).toBe(document ? documentText(document) : null);
  });

  it('finds the stored document by the normalised file name; only show.json falls back to the show document', () => {
    const showJson = doc('show.json');
    const data = { deviceShowCache: { dev: { 'trigger1.json': stored } }, showResponsesByDevice: { dev: showJson } };
    expect(storedDocumentOf(data, 'dev', ' /trigger1.json')).toBe(stored);
    // A trigger file not read (yet) is never show.json's document.
    expect(storedDocumentOf(data, 'dev', 'trigger2.json')).toBeNull();
    expect(storedDocumentOf(data, 'dev', '')).toBe(showJson);
    expect(storedDocumentOf(data, null, 'trigger1.json')).toBeNull();
  });

  it.each([
    ['the stored show’s name, as its tab shows it', 'trigger2.json', { shows: [show({ name: 'Porch' })] }, 'Porch'],
    ['"Trigger <n>" of a trigger file whose show has no name', '/trigger-12.json', { shows: [show({ name: '' })] }, 'Trigger 12'],
    ['the file name otherwise', '', null, 'show.json'],
  ])('names the trigger a discard question is about: %s', (_case, file, stored, label) => {
    expect(triggerLabel(file, stored as ShowResponse | null)).toBe(label);
  });

  it('keeps the selected show while the document has it, else takes the first', () => {
    const two: ShowResponse = { shows: [show({ id: 4 }), show({ id: 9 })] };
    expect(nextSelectedShowId(two, 9)).toBe(9);
    expect(nextSelectedShowId(two, '9')).toBe('9');
    expect(nextSelectedShowId(two, 5)).toBe(4);
    expect(nextSelectedShowId({ shows: [] }, 4)).toBeNull();
    expect(nextSelectedShowId(null, 4)).toBeNull();
  });
});

describe('show settings and trigger options', () => {
  it.each([
    ['0.05', null],
    ['', null],
    ['abc', null],
    ['0.1', '100'],
    ['12.3456', '12346'],
  ])('Duration (s) %j sets %j', (text, duration) => {
    expect(durationFromField(text)).toBe(duration);
  });

  it('shows a duration to one decimal, empty when unset or 0', () => {
    expect(durationFieldText(show({ duration: '12340' }))).toBe('12.3');
    expect(durationFieldText(show({ duration: null }))).toBe('');
    expect(durationFieldText(show({ duration: '0' }))).toBe('');
  });

  it.each([
    ['1.5', 1500],
    ['-2', 0],
    ['x', 0],
  ])('post-delay %j is %s ms', (text, ms) => {
    expect(postDelayFromField(text)).toBe(ms);
  });

  it.each([
    [10, 8],
    [3, 3],
    [0, 1],
  ])('%s trigger tabs give %s interrupt inputs', (tabs, chips) => {
    expect(interruptInputCount(tabs)).toBe(chips);
  });

  it('keeps the interrupt inputs sorted as they are ticked and unticked', () => {
    let value = show({ interruptInputs: [] });
    for (const index of [3, 0, 2]) value = toggleInterruptInput(value, index);
    expect(value.interruptInputs).toEqual([0, 2, 3]);
    expect(toggleInterruptInput(value, 2).interruptInputs).toEqual([0, 3]);
  });

  it.each([
    [null, true],
    [JSON.stringify({ modules: { rtc: true } }), true],
    [JSON.stringify({ modules: { rtc: 'true' } }), true],
    [JSON.stringify({ modules: { rtc: false } }), false],
    [{ modules: {} }, false],
  ])('real-time clock of %j: %s', (payload, clock) => {
    expect(hasRealTimeClock(payload)).toBe(clock);
  });
});

describe('DMX fixtures', () => {
  const base = () => show({ dmx: [fixture(10)] });

  it.each(['513', '0', '2.5', '', 'abc', '-3'])('address %j adds nothing and keeps the field', (text) => {
    expect(addDmxFixture(base(), text)).toEqual({ clearField: false });
  });

  it('adds a new address in order, and an existing one only clears the field', () => {
    const added = addDmxFixture(base(), ' 4 ');
    if (!('show' in added)) throw new Error('not added');
    expect(added.show.dmx!.map((f) => [f.address, f.name])).toEqual([[4, 'Fixture 4'], [10, 'Fixture 10']]);
    const unchanged = base();
    expect(addDmxFixture(unchanged, '10')).toEqual({ show: unchanged, clearField: true });
  });

  it.each([
    ['7', { red: 1, green: 7 }],
    ['0', { red: 1 }],
    ['', { red: 1 }],
    ['-4', { red: 1 }],
  ])('channel field %j gives %j', (text, map) => {
    expect(channelMapWith({ red: 1, green: 2 }, 'green', text)).toEqual(map);
  });

  it('lightning replaces the colour lanes, empties strobe and keeps white', () => {
    const white = [seq('w', 1, 1)];
    const value = show({ dmx: [fixture(10, { whiteSequences: white, strobeSequences: [seq('s', 2, 1)], redSequences: [seq('r', 0, 9)] })] });
    const next = withLightning(value, 10, 5, 30, seededRandom(7)).dmx![0]!;
    expect(next.whiteSequences).toBe(white);
    expect(next.strobeSequences).toEqual([]);
    expect(next.redSequences!.length).toBeGreaterThan(0);
    expect(next.redSequences!.map((e) => [e.start, e.duration])).toEqual(next.blueSequences!.map((e) => [e.start, e.duration]));
    expect(next.redSequences!.every((e) => e.start + e.duration <= 30)).toBe(true);
  });
});

describe('a duration the events run past', () => {
  it.each([
    ['events past the field', '3000', 9.5, 'The events run to 9.5 s, so the show lasts until its last event ends: 9.5 s is what is shown and sent.'],
    ['events within the field', '10000', 9.5, null],
    ['no duration set', undefined, 9.5, null],
  ] as const)('%s', (_what, duration, end, note) => {
    const events = [seq('a', end - 1.5, 1.5)];
    expect(durationFollowsNote(show({ duration, outputs: [output(1, events)] }))).toBe(note);
  });
});

describe('transport', () => {
  const ready: BlockInput = { deviceId: 'dev', sendingCommandDeviceId: null, savingShowDeviceId: null, canControl: true, hasShow: true, route: 'ble' };

  it.each([
    [{ deviceId: null }, 'No device is open.'],
    [{ sendingCommandDeviceId: 'dev', savingShowDeviceId: 'dev' }, 'A device command is already in flight.'],
    [{ sendingCommandDeviceId: 'other' }, null],
    [{ savingShowDeviceId: 'dev' }, 'Saving to the device.'],
    [{ hasShow: false }, 'No show is loaded — press Refresh to read it from the device.'],
    [{ canControl: false }, 'Not connected over Bluetooth.'],
    [{ canControl: false, route: 'wifi' }, 'The wifi route has not validated — check the connection chip in Device Manager.'],
    [{ canControl: false, reloading: true }, "Reading the controller's files again…"],
    [{ reloading: true }, "Reading the controller's files again…"],
    [{}, null],
  ])('%j → %j', (change, reason) => {
    expect(transportBlockReason({ ...ready, ...change })).toBe(reason);
  });

  it.each([
    [{ id: 1 }, 0],
    [{ id: 2 }, 1],
    [{ id: 0 }, null],
    [null, null],
  ])('Play on tab %j runs trigger %j', (tab, trigger) => {
    expect(playTriggerNumber(tab)).toBe(trigger);
  });

  it('lights Play for the show’s length plus its post-delay, at least half a second', () => {
    expect(playHighlightMs(show({ duration: '200', outputs: [output(1)] }))).toBe(500);
    expect(playHighlightMs(show({ duration: '8000', postDelay: 1500 }))).toBe(9500);
    expect(playHighlightMs(null)).toBe(10000);
  });

  it('words the tooltips by route and names the file Send writes', () => {
    expect(playTooltip('trigger2.json', 'ble')).toBe('Play trigger2.json over Bluetooth');
    expect(playTooltip(null, 'wifi')).toBe('Play the active trigger over WiFi');
    expect(stopTooltip('cloud')).toBe('Stop playback and all outputs over Cloud');
    expect(PLAYING_TOOLTIP).toMatch(/^Playing — /);
    expect(sendFileName(null, 0)).toBe('trigger1.json');
    expect(sendFileName({ filename: 'trigger-3.json' }, 0)).toBe('trigger-3.json');
    expect([savePillText(true, true), savePillText(false, true), savePillText(false, false)]).toEqual(['Saving…', 'Unsaved changes', 'Saved']);
  });

  it('names the running trigger by its tab and the audio that plays', () => {
    const tabs = [{ id: 2, name: 'Porch scare', filename: 'trigger2.json' }];
    expect(showStatusBadge({ running: true, trigger: 1, ambientPlaying: true, triggerAudioPlaying: true }, tabs)).toEqual({
      state: 'Running',
      trigger: 'Porch scare',
      audio: '♪ ambient + audio',
    });
    expect(showStatusBadge({ running: true, trigger: 4, triggerAudioPlaying: true }, tabs)).toMatchObject({ trigger: 'Trigger 5', audio: '♪ audio' });
    expect(showStatusBadge({ running: false, trigger: 1, ambientPlaying: true }, tabs)).toEqual({ state: 'Idle', trigger: null, audio: '♪ ambient' });
  });
});
