// The page's command client: one method per back-end command (positional arguments, page-side
// defaults), the four event subscriptions, and the raw console-forwarding call.
import { bridge, type EventHandler, type ShellDialogOptions, type Unlisten } from "./bridge";

/* eslint-disable @typescript-eslint/no-explicit-any */
type Obj = any;
type Invoke = (name: string, args: Record<string, unknown>) => Promise<unknown>;
type Listen = (event: string, handler: EventHandler) => Promise<Unlisten>;

export function makeApi(invoke: Invoke, listen: Listen) {
  const call = <T>(name: string, args: Record<string, unknown> = {}) => invoke(name, args) as Promise<T>;
  const obj = (name: string, args?: Record<string, unknown>) => call<Obj>(name, args);
  const nul = (name: string, args?: Record<string, unknown>) => call<null>(name, args);
  const num = (name: string, args?: Record<string, unknown>) => call<number>(name, args);
  const txt = (name: string, args?: Record<string, unknown>) => call<string>(name, args);
  const bytes = (name: string, args?: Record<string, unknown>) => call<ArrayBuffer>(name, args);

  return {
    // Tree and navigation
    nodeInfo: (id: number) => obj("node_info", { id }),
    children: (id: number, sort: string, desc: boolean, offset: number, limit: number, metric = "size") =>
      obj("children", { id, sort, desc, offset, limit, metric }),
    indexOf: (parent: number, child: number, sort: string, desc: boolean) =>
      call<number | null>("index_of", { parent, child, sort, desc }),
    ancestors: (id: number) => obj("ancestors", { id }),

    // Volumes, scans, exclusions
    systemInfo: () => obj("system_info"),
    driveRoots: () => obj("drive_roots"),
    volumeInfo: (root: string) => obj("volume_info", { root }),
    startScan: (path: string) => obj("start_scan", { path }),
    cancelScan: () => nul("cancel_scan"),
    savedIndexes: () => obj("saved_indexes"),
    openIndex: (root: string) => obj("open_index", { root }),
    refreshFolder: (id: number) => num("refresh_folder", { id }),
    scanChanges: () => obj("scan_changes"),
    recentChanges: () => obj("recent_changes"),
    lowLoadSettings: () => obj("low_load_settings"),
    setLowLoad: (threads: number, rate: number) => nul("set_low_load", { threads, rate }),
    excludeRules: () => obj("exclude_rules"),
    setExcludeRules: (rules: unknown) => nul("set_exclude_rules", { rules }),
    unexclude: (id: number) => num("unexclude", { id }),

    // Launch options and shell commands
    launchOptions: () => obj("launch_options"),
    restartAsAdmin: (path?: string | null) => nul("restart_as_admin", { path }),
    dataNotice: () => obj("data_notice"),
    about: () => obj("about"),
    openDataDir: () => nul("open_data_dir"),

    // Views and analyses
    treemap: (id: number, width: number, height: number, metric = "size", filter: unknown = null) =>
      bytes("treemap", { id, width, height, metric, filter }),
    search: (query: unknown) => obj("search", { query }),
    analysisTypes: (id: number) => obj("analysis_types", { id }),
    analysisAges: (id: number) => obj("analysis_ages", { id }),
    analysisTop: (id: number, limit: number, age?: unknown, cat?: unknown) =>
      obj("analysis_top", { id, limit, age, cat }),
    setTag: (ids: number[], kind: number) => num("set_tag", { ids, kind }),
    removeTag: (path: string) => nul("remove_tag", { path }),
    tagList: () => obj("tag_list"),
    setTagPath: (path: string, kind: number) => nul("set_tag_path", { path, kind }),
    keptAmong: (ids: number[]) => obj("kept_among", { ids }),
    hiddenSpace: () => obj("hidden_space"),
    sunburst: (id: number, depth: number, metric: string) => obj("sunburst", { id, depth, metric }),
    trend: () => obj("trend"),
    ownersStart: (id: number) => nul("owners_start", { id }),
    ownersStatus: () => obj("owners_status"),
    ownersCancel: () => nul("owners_cancel"),
    ownerFiles: (owner: number, limit: number) => obj("owner_files", { owner, limit }),
    longPaths: (id: number, limit: number) => obj("long_paths", { id, limit }),

    // Clean-up rules and explanations
    suggestions: () => obj("suggestions"),
    suggestionItems: (id: string, limit: number) => obj("suggestion_items", { id, limit }),
    smallStuff: (id: number, limit: number) => obj("small_stuff", { id, limit }),
    brokenStart: (id: number) => nul("broken_start", { id }),
    brokenStatus: () => obj("broken_status"),
    brokenCancel: () => nul("broken_cancel"),
    brokenList: (limit: number) => obj("broken_list", { limit }),
    explainItem: (id: number) => obj("explain_item", { id }),

    // File operations, basket and history
    basketSummary: (ids: number[]) => obj("basket_summary", { ids }),
    planDelete: (ids: number[]) => obj("plan_delete", { ids }),
    deleteItems: (ids: number[], permanent: boolean) => obj("delete_items", { ids, permanent }),
    basketSave: (ids: number[]) => nul("basket_save", { ids }),
    basketRestore: () => obj("basket_restore"),
    recycleBinInfo: (root: string) => obj("recycle_bin_info", { root }),
    emptyRecycleBin: (root: string) => nul("empty_recycle_bin", { root }),
    openItem: (id: number) => nul("open_item", { id }),
    revealItem: (id: number) => nul("reveal_item", { id }),
    copyPath: (id: number) => txt("copy_path", { id }),
    openSystemTool: (kind: string, drive?: string | null) => nul("open_system_tool", { kind, drive }),
    movePlan: (id: number) => obj("move_plan", { id }),
    moveStart: (id: number, drive: string) => nul("move_start", { id, drive }),
    moveBackStart: (id: number) => nul("move_back_start", { id }),
    moveStatus: () => obj("move_status"),
    moveCancel: () => nul("move_cancel"),
    historyList: () => obj("history_list"),
    historyRestore: (id: number) => txt("history_restore", { id }),
    historyMoveBack: (id: number) => nul("history_move_back", { id }),
    startDrag: (ids: number[]) => nul("start_drag", { ids }),
    basketHonest: (ids: number[]) => obj("basket_honest", { ids }),
    compressEstimate: (id: number) => obj("compress_estimate", { id }),
    compressStart: (id: number, on: boolean) => nul("compress_start", { id, on }),
    compressStatus: () => obj("compress_status"),
    compressCancel: () => nul("compress_cancel"),
    revealPath: (path: string) => nul("reveal_path", { path }),
    copyPaths: (ids: number[]) => num("copy_paths", { ids }),
    cancelDelete: () => nul("cancel_delete"),

    // Duplicates and similar media
    dupesStart: (id: number, minSize: number, exts: string[] = []) => nul("dupes_start", { id, minSize, exts }),
    dupesStatus: () => obj("dupes_status"),
    dupesCancel: () => nul("dupes_cancel"),
    dupesGroups: (offset: number, limit: number, needed = false) => obj("dupes_groups", { offset, limit, needed }),
    simFoldersStart: (id: number) => nul("sim_folders_start", { id }),
    simFoldersStatus: () => obj("sim_folders_status"),
    simFoldersCompare: (a: number, b: number) => obj("sim_folders_compare", { a, b }),
    simImagesStart: (id: number, minSize: number) => nul("sim_images_start", { id, minSize }),
    simImagesStatus: (threshold: number) => obj("sim_images_status", { threshold }),
    simThumb: (path: string, max: number) => bytes("sim_thumb", { path, max }),
    simVideoTools: (dir?: string | null) => obj("sim_video_tools", { dir }),
    simVideosStart: (id: number, minSize: number, dir?: string | null) => nul("sim_videos_start", { id, minSize, dir }),
    simVideosStatus: (threshold: number) => obj("sim_videos_status", { threshold }),
    simVideoFrame: (path: string, index: number, duration: number, dir?: string | null) =>
      bytes("sim_video_frame", { path, index, duration, dir }),
    simCancel: (kind: string) => nul("sim_cancel", { kind }),
    preview: (id: number, ffmpegDir?: string | null) => obj("preview", { id, ffmpegDir }),
    previewImage: (id: number, max: number, ffmpegDir?: string | null) =>
      bytes("preview_image", { id, max, ffmpegDir }),
    mergeHardlinks: (keep: number, dups: number[]) => num("merge_hardlinks", { keep, dups }),
    dupFoldersStart: (id: number) => nul("dup_folders_start", { id }),
    dupFoldersStatus: () => obj("dup_folders_status"),

    // AI explanations
    aiExplain: (id: number) => obj("ai_explain", { id }),
    aiFollowup: (id: number, turns: unknown, question: string) => txt("ai_followup", { id, turns, question }),
    aiSettings: (again = false) => obj("ai_settings", { again }),
    aiSet: (enabled: boolean, provider?: string | null) => nul("ai_set", { enabled, provider }),
    aiSetKey: (provider: string, key: string) => nul("ai_set_key", { provider, key }),
    aiTest: (provider: string) => txt("ai_test", { provider }),

    // Export
    exportList: (id: number, format: string, path: string) => obj("export_list", { id, format, path }),
    exportTable: (table: unknown, format: string, path: string, reportRoot: number | null = null) =>
      obj("export_table", { table, format, path, reportRoot }),
    exportDir: () => call<string | null>("export_dir"),
    copyRows: (ids: number[]) => num("copy_rows", { ids }),

    // Self-update
    updateSettings: () => obj("update_settings"),
    setUpdateEnabled: (enabled: boolean) => nul("set_update_enabled", { enabled }),
    updateCheck: () => obj("update_check"),
    updateInstall: () => nul("update_install"),

    // Events; each resolves to its unsubscribe function.
    onProgress: (cb: (p: Obj) => void) => listen("scan-progress", cb),
    onDeleteProgress: (cb: (p: Obj) => void) => listen("delete-progress", cb),
    onDeleteStopping: (cb: () => void) => listen("delete-stopping", () => cb()),
    onUpdateProgress: (cb: (p: { done: number; total: number | null }) => void) =>
      listen("update-progress", cb as EventHandler),
  };
}

export type Api = ReturnType<typeof makeApi>;

// Sent only by the console forwarding.
export function logFromWebview(level: string, message: string): Promise<unknown> {
  return bridge().invoke("log_from_webview", { level, message });
}

// A failed command rejects with the back end's message; other failures carry their own text.
export function errorText(e: unknown): string {
  return String(e instanceof Error ? e.message : e);
}

export const api: Api = makeApi(
  (name, args) => bridge().invoke(name, args),
  (event, handler) => bridge().listen(event, handler),
);

// Native folder and file dialogs of the window (the other shell services are the frame's).
export const shell = {
  openDialog: (options: ShellDialogOptions) => bridge().openDialog(options),
  saveDialog: (options: ShellDialogOptions) => bridge().saveDialog(options),
};
