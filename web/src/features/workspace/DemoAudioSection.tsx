import { useRef } from 'react';
import { localAudioPlayer, type AudioChannel } from '../../audio/localAudioPlayer';
import { useLocalAudioFileStore } from '../../stores/localAudioFileStore';
import { useLocalMusicFolderStore } from '../../stores/localMusicFolderStore';
import { localFolderNote } from './demoPanelModel';

const ROWS: readonly { channel: AudioChannel; title: string; note: string }[] = [
  { channel: 'ambient', title: 'Ambient track', note: 'Loops on this computer while the ambient program runs.' },
  {
    channel: 'trigger',
    title: 'Trigger sound',
    note: "Plays when a trigger runs, following the show's audio lane. With no audio clips it plays once from the start.",
  },
];

function AudioSlotRow({ channel, title, note }: (typeof ROWS)[number]) {
  const chooser = useRef<HTMLInputElement>(null);
  const fileName = useLocalAudioFileStore((s) => s[channel]);
  return (
    <div className="demo-audio-row" data-audio-slot={channel}>
      <div className="demo-audio-text">
        <strong>{title}</strong>
        <span className="muted">{note}</span>
      </div>
      <div className="demo-audio-file">
        <input
          ref={chooser}
          type="file"
          className="demo-audio-input"
          accept="audio/mpeg,audio/*,.mp3"
          aria-label={`${title} file`}
          onChange={(event) => {
            const file = event.target.files?.[0];
            if (file) localAudioPlayer.setLocalAudioFile(channel, file);
            // Cleared so that choosing the same file again still reports a change.
            event.target.value = '';
          }}
        />
        <button type="button" onClick={() => chooser.current?.click()}>
          {fileName ? 'Change…' : 'Set MP3…'}
        </button>
        {fileName ? (
          <>
            <span className="demo-audio-name">{fileName}</span>
            <button type="button" onClick={() => localAudioPlayer.setLocalAudioFile(channel, null)}>
              Clear
            </button>
          </>
        ) : (
          <span className="muted">No file set</span>
        )}
      </div>
    </div>
  );
}

/** The demo controller's two sounds, chosen from files on this computer. */
export function DemoAudioSection() {
  const folder = useLocalMusicFolderStore((s) => s.folder);
  const trackCount = useLocalMusicFolderStore((s) => s.trackCount);
  return (
    <section className="demo-audio" aria-label="Audio">
      <h3>Audio</h3>
      {ROWS.map((row) => (
        <AudioSlotRow key={row.channel} {...row} />
      ))}
      <p className="muted">{localFolderNote(folder, trackCount)}</p>
      <p className="muted">Audio plays locally and is never uploaded or sent to a device. Files are held for this session only.</p>
    </section>
  );
}
