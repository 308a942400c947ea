import { Fragment, useEffect, useMemo, useState } from 'react';
import { checkForAppUpdate, downloadAndInstallAppUpdate, restartApp, shellAppVersion } from '../../bridge/native';
import { confirmDiscard } from '../../stores/discardGuard';
import { useShellEvent } from '../../bridge/useShellEvent';
import { Dialog } from '../../components/Dialog';
import { isUnreachedServer, UNREACHED_SERVER_TEXT } from '../../bridge/errors';
import {
  AppUpdateController,
  canDismiss,
  downloadingText,
  lineBreakPieces,
  MENU_CHECK_EVENT,
  releaseDateText,
  releaseNotesText,
  TITLES,
  UPDATE_CHECK_DELAY_MS,
  type Updater,
  type UpdateDialogState,
  type UpdateView,
} from './appUpdateModel';
import { sendOffsBeforeClose } from '../../routes/letGo';
import './updates.css';

const shellUpdater: Updater = {
  appVersion: shellAppVersion,
  check: checkForAppUpdate,
  downloadAndInstall: downloadAndInstallAppUpdate,
  // What the page switched on is switched off before the application goes, as at window close.
  restart: async () => {
    await sendOffsBeforeClose();
    await restartApp();
  },
};

function Body({ state, notesShown }: UpdateView) {
  switch (state.kind) {
    case 'checking':
      return <p>Contacting the update server…</p>;
    case 'available': {
      const { update } = state;
      return (
        <>
          <p>
            Version <strong>{update.version}</strong> is available. You're running {update.currentVersion}.
            {update.date ? ` Released ${releaseDateText(update.date)}.` : null}
          </p>
          {notesShown ? (
            <div className="upd-notes" tabIndex={0} aria-label="Release notes">
              {releaseNotesText(update.body)}
            </div>
          ) : null}
        </>
      );
    }
    case 'downloading':
      return (
        <>
          <p role="status">{downloadingText(state.percent)}</p>
          <div
            className={state.percent === null ? 'upd-progress indeterminate' : 'upd-progress'}
            role="progressbar"
            aria-label="Download progress"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={state.percent ?? undefined}
          >
            <span style={state.percent === null ? undefined : { width: `${state.percent}%` }} />
          </div>
        </>
      );
    case 'installed':
      return <p>The update is installed. Restart to finish — any connected devices will disconnect.</p>;
    case 'uptodate':
      return <p>You're running the latest version.</p>;
    case 'prerelease':
      return (
        <p>
          You're running <strong>{state.version}</strong>, a beta build. Beta builds don't update themselves — new betas are handed out
          as a direct download link. Automatic updates resume on a stable release.
        </p>
      );
    case 'error':
      return (
        <>
          {/* The client's own text stays as it is; a plain line says what it means. */}
          {isUnreachedServer(state.message) ? <p>{UNREACHED_SERVER_TEXT}</p> : null}
          <p className="upd-error">
          {lineBreakPieces(state.message).map((piece, index) => (
            <Fragment key={index}>
              {index > 0 ? <wbr /> : null}
              {piece}
            </Fragment>
          ))}
          </p>
        </>
      );
    default:
      return null;
  }
}

function Actions({ state, notesShown, controller }: UpdateView & { controller: AppUpdateController }) {
  const dismiss = () => controller.dismiss();
  switch (state.kind) {
    case 'available':
      return (
        <>
          <button type="button" onClick={() => controller.toggleNotes()} aria-expanded={notesShown}>
            {notesShown ? 'Hide Release Notes' : 'Release Notes'}
          </button>
          <button type="button" onClick={dismiss}>
            Later
          </button>
          <button type="button" className="primary" onClick={() => void controller.install()}>
            Update
          </button>
        </>
      );
    case 'installed':
      return (
        <button
          type="button"
          className="primary"
          // Unsaved edits in the Show Editor are asked about first.
          onClick={() =>
            confirmDiscard(
              () => void controller.restart(),
              () => controller.setAside(),
            )
          }
        >
          Restart Now
        </button>
      );
    case 'uptodate':
    case 'prerelease':
    case 'error':
      return (
        <button type="button" className="primary" onClick={dismiss}>
          OK
        </button>
      );
    default:
      return null;
  }
}

/**
 * The application's update prompt: checks once, quietly, shortly after start,
 * and with every answer shown when the menu asks. Mounted for the whole run.
 */
export function AppUpdateDialog({ updater = shellUpdater, checkDelayMs = UPDATE_CHECK_DELAY_MS }: { updater?: Updater; checkDelayMs?: number }) {
  const [view, setView] = useState<UpdateView>({ state: { kind: 'idle' }, notesShown: false });
  const controller = useMemo(() => new AppUpdateController(updater, setView), [updater]);

  useEffect(() => {
    const timer = setTimeout(() => void controller.check(false), checkDelayMs);
    return () => clearTimeout(timer);
  }, [controller, checkDelayMs]);
  useShellEvent<null>(MENU_CHECK_EVENT, () => void controller.check(true), '[updater]');

  const { state } = view;
  if (state.kind === 'idle') return null;
  const dismissable = canDismiss(state);
  const actions = <Actions {...view} controller={controller} />;
  return (
    <Dialog
      eyebrow="Zelvo Control Voduro"
      title={TITLES[state.kind as Exclude<UpdateDialogState['kind'], 'idle'>]}
      onClose={dismissable ? () => controller.dismiss() : undefined}
      closeLabel="✕"
      closeName="Close"
      className="upd-dialog"
      actions={state.kind === 'checking' || state.kind === 'downloading' ? undefined : actions}
    >
      <Body {...view} />
    </Dialog>
  );
}
