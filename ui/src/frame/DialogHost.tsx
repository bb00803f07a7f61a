// Shows the one open dialog, chosen by its kind; unknown kinds open the settings dialog.
import type { ComponentType } from "react";
import { useStore, type Dialog } from "../store";
import { ExportDialog } from "../export/ExportDialog";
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
};

export function DialogHost() {
  const dialog = useStore((s) => s.dialog);
  if (!dialog) return null;
  const Component = dialogKinds[dialog.kind] ?? dialogKinds.settings;
  return <Component dialog={dialog} />;
}
