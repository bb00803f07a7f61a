// Shows the one open dialog, chosen by its kind; unknown kinds open the settings dialog.
import type { ComponentType } from "react";
import { AboutDialog } from "../about/AboutDialog";
import { KeptWarnDialog } from "../basket/KeptWarnDialog";
import { DeleteConfirmDialog, DeleteDoneDialog, EmptyBinDialog } from "../delete/DeleteDialogs";
import { useStore, type Dialog } from "../store";
import { ExportDialog } from "../export/ExportDialog";
import { ConfirmSimilarDialog, MergeDialog } from "../dupes/dialogs";
import { CompressDialog } from "../move/CompressDialog";
import { MoveDialog } from "../move/MoveDialog";
import { HistoryDialog } from "../tags/HistoryDialog";
import { TagsDialog } from "../tags/TagsDialog";
import { ExcludeDialog } from "../exclude/ExcludeDialog";
import { UpdateDialog } from "../update/UpdateDialog";
import { ConfirmEmptyDialog } from "./ConfirmEmptyDialog";
import { SettingsDialog } from "./SettingsDialog";
import { ShortcutsDialog } from "./ShortcutsDialog";

export type DialogComponent = ComponentType<{ dialog: Dialog }>;

// Screens add their dialog kinds here as their code is written.
export const dialogKinds: Record<string, DialogComponent> = {
  help: ShortcutsDialog,
  "confirm-empty": ConfirmEmptyDialog,
  settings: SettingsDialog,
  export: ExportDialog,
  about: AboutDialog,
  update: UpdateDialog,
  exclude: ExcludeDialog,
  merge: MergeDialog,
  "confirm-similar": ConfirmSimilarDialog,
  "kept-warn": KeptWarnDialog,
  move: MoveDialog,
  compress: CompressDialog,
  tags: TagsDialog,
  history: HistoryDialog,
  delete: DeleteConfirmDialog,
  done: DeleteDoneDialog,
  "empty-bin": EmptyBinDialog,
};

export function DialogHost() {
  const dialog = useStore((s) => s.dialog);
  if (!dialog) return null;
  const Component = dialogKinds[dialog.kind] ?? dialogKinds.settings;
  return <Component dialog={dialog} />;
}
