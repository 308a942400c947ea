import { useCallback, useEffect, useState } from 'react';
import { useShowAudioControls } from '../showEditor';
import type { View } from '../../app/frame';
import { useOpenDeviceControl } from '../../routes/routeHooks';
import { useShowEditor } from '../../stores/ShowEditorProvider';
import type { DeviceWorkspaceProps } from './DeviceWorkspace';
import { useDeviceLoading } from './loading/useDeviceLoading';
import { shownTab } from './tabs';
import { useAutomaticReads } from './useAutomaticReads';
import { useShowEditorProps } from './useShowEditorProps';
import { useWorkspaceTabs } from './useWorkspaceTabs';

/** While the Show Editor's load or save menu is open, a click anywhere closes both. */
function useShowMenuDismissal(): void {
  const { showLoadMenuOpen, showSaveMenuOpen, setShowLoadMenuOpen, setShowSaveMenuOpen } = useShowEditor();
  const open = showLoadMenuOpen || showSaveMenuOpen;
  useEffect(() => {
    if (!open) return;
    const close = (event: MouseEvent) => {
      // The menus' own buttons switch between them.
      if (event.target instanceof Element && event.target.closest('[data-show-menu-toggle]')) return;
      setShowLoadMenuOpen(false);
      setShowSaveMenuOpen(false);
    };
    // From the next tick on: the click that opened a menu must not close it.
    const timer = setTimeout(() => window.addEventListener('click', close));
    return () => {
      clearTimeout(timer);
      window.removeEventListener('click', close);
    };
  }, [open, setShowLoadMenuOpen, setShowSaveMenuOpen]);
}

/** Everything the root keeps for the workspace over the life of the page: tabs, loaders, automatic reads, the editor's inputs. */
export function useWorkspaceRoot(view: View) {
  const { timelineDeviceId } = useShowEditor();
  const { activeDeviceWorkspaceTab, setActiveDeviceWorkspaceTab } = useWorkspaceTabs(timelineDeviceId);
  const tab = shownTab(activeDeviceWorkspaceTab, timelineDeviceId);
  const loading = useDeviceLoading({ view, shownTab: tab });
  useAutomaticReads({
    view,
    shownTab: tab,
    bootstrapProgress: loading.bootstrapProgress,
    bootstrapInFlight: loading.bootstrapInFlight,
  });
  useShowMenuDismissal();
  const onOpenAbout = useCallback(() => setActiveDeviceWorkspaceTab('about'), [setActiveDeviceWorkspaceTab]);
  const ambientControls = useShowAudioControls(loading.bootstrapInFlight);
  const [libraryOpen, setLibraryOpen] = useState(false);
  const onOpenTriggerLibrary = useCallback(() => setLibraryOpen(true), []);
  const closeLibrary = useCallback(() => setLibraryOpen(false), []);
  const { showEditorProps, handleReboot, actions } = useShowEditorProps({
    marks: loading.bookkeeping,
    bootstrapProgress: loading.bootstrapProgress,
    handleRefreshDeviceFiles: loading.handleRefreshDeviceFiles,
    loadRunning: loading.workspaceLoading,
    onOpenAbout,
    ambientControls,
    onOpenTriggerLibrary,
  });
  const { canControlTimelineDevice } = useOpenDeviceControl();
  const workspace: DeviceWorkspaceProps = {
    activeDeviceWorkspaceTab,
    setActiveDeviceWorkspaceTab,
    canControlTimelineDevice,
    workspaceLoading: loading.workspaceLoading,
    reload: loading.reload,
    onRetryLoading: loading.handleReconnectReload,
    handleReboot,
    showEditorProps,
  };
  // The frame's dialogs: the trigger audio dialog and the library's, shown whichever view is on.
  const dialogs = { ambientControls, libraryOpen, closeLibrary, actions, marks: loading.bookkeeping };
  return { loading, workspace, dialogs };
}
