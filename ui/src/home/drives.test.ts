import { describe, expect, it } from "vitest";
import {
  driveOfPath,
  driveSeverity,
  freePercent,
  isMinorDrive,
  networkTarget,
  reclaimFor,
  samePath,
  savedForDrive,
  scanButtonState,
  splitDrives,
  unavailableText,
  type DriveEntry,
  type SavedResult,
  type VolumeInfo,
} from "./drives";

const vol = (over: Partial<VolumeInfo>): VolumeInfo => ({
  root: "/",
  letter: "/",
  label: "",
  fs: "ext4",
  kind: "fixed",
  total: 1000,
  free: 500,
  cluster: 4096,
  ready: true,
  timedOut: false,
  ...over,
});

const drives: DriveEntry[] = [
  { root: "/", letter: "/", kind: "fixed" },
  { root: "/boot/efi", letter: "/boot/efi", kind: "fixed" },
  { root: "/mnt/data", letter: "/mnt/data", kind: "fixed" },
  { root: "/mnt/share", letter: "/mnt/share", kind: "network" },
];

describe("drive severity", () => {
  it.each([
    [1000, 100, true, "warning"],
    [10000, 999, true, "critical"],
    [1000, 200, true, "ok"],
    [1000, 199, true, "warning"],
    [1000, 0, true, "critical"],
    [0, 0, true, "unknown"],
    [-1, 0, true, "unknown"],
    [1000, 900, false, "unknown"],
  ])("total %d, free %d, ready %s is %s", (total, free, ready, sev) => {
    expect(driveSeverity({ total, free, ready })).toBe(sev);
  });

  it("reads no size as 0 % free", () => {
    expect(freePercent({ total: 0, free: 0 })).toBe(0);
    expect(freePercent({ total: 200, free: 50 })).toBe(25);
  });

  it("calls a network or timed-out volume unreachable, anything else unreadable", () => {
    expect(unavailableText({ kind: "network", timedOut: false })).toBe("無法連線");
    expect(unavailableText({ kind: "fixed", timedOut: true })).toBe("無法連線");
    expect(unavailableText({ kind: "fixed", timedOut: false })).toBe("無法讀取");
  });
});

describe("minor drives", () => {
  const MiB = 1024 ** 2;
  it.each([
    ["a ready local 512 MiB volume", vol({ total: 512 * MiB }), true],
    ["a network volume of the same size", vol({ total: 512 * MiB, kind: "network" }), false],
    ["a volume of exactly 1 GiB", vol({ total: 1024 * MiB }), false],
    ["a volume without a size", vol({ total: 0 }), false],
    ["a volume that is not ready", vol({ total: 512 * MiB, ready: false }), false],
    ["a drive still loading", undefined, false],
  ])("%s folds: %s", (_name, v, minor) => {
    expect(isMinorDrive(v)).toBe(minor);
  });

  it("keeps list order in both grids, and drives without volume facts in the main one", () => {
    const vols = {
      "/": vol({ total: 100 * 1024 ** 3 }),
      "/boot/efi": vol({ root: "/boot/efi", total: 512 * MiB }),
      "/mnt/share": vol({ root: "/mnt/share", total: 512 * MiB, kind: "network" }),
    };
    const { main, minor } = splitDrives(drives, vols);
    expect(main.map((d) => d.root)).toEqual(["/", "/mnt/data", "/mnt/share"]);
    expect(minor.map((d) => d.root)).toEqual(["/boot/efi"]);
  });
});

describe("paths and drives", () => {
  it.each([
    ["/home/user", "/"],
    ["/mnt/data", "/mnt/data"],
    ["/mnt/data/", "/mnt/data"],
    ["/mnt/data/x/y", "/mnt/data"],
    ["/mnt/database", "/"],
    ["/boot/efi/EFI", "/boot/efi"],
    ["relative/path", null],
  ])("%s lies on %s", (path, root) => {
    expect(driveOfPath(path, drives)?.root ?? null).toBe(root);
  });

  it("asks for confirmation only for paths on a network mount", () => {
    expect(networkTarget("  /mnt/share/photos ", drives)).toEqual({ root: "/mnt/share", letter: "/mnt/share" });
    expect(networkTarget("/mnt/share", drives)).toEqual({ root: "/mnt/share", letter: "/mnt/share" });
    expect(networkTarget("/mnt/shared", drives)).toBeNull();
    expect(networkTarget("/mnt/data", drives)).toBeNull();
  });

  it("compares paths without trailing slashes and letter case", () => {
    expect(samePath("/mnt/share/", "/mnt/share")).toBe(true);
    expect(samePath("/Mnt/Share//", "/mnt/share")).toBe(true);
    expect(samePath("/", "//")).toBe(true);
    expect(samePath("/mnt/share/photos", "/mnt/share")).toBe(false);
  });

  it("enables the scan button of a loading drive only when it is local", () => {
    expect(scanButtonState(drives[0], undefined)).toEqual({ enabled: true, title: "掃描 /" });
    expect(scanButtonState(drives[3], undefined)).toEqual({ enabled: false, title: "正在讀取磁碟資訊…" });
    expect(scanButtonState(drives[3], vol({ ready: false }))).toEqual({ enabled: false, title: "磁碟無法讀取" });
    expect(scanButtonState(drives[3], vol({}))).toEqual({ enabled: true, title: "掃描 /mnt/share" });
  });
});

describe("saved results and estimates of a card", () => {
  const saved = (root: string, bytes: number, reclaimable: number | null = null): SavedResult => ({
    root,
    scannedAt: 1_700_000_000,
    bytes,
    prev: null,
    reclaimable,
    honest: false,
  });
  const list = [saved("/mnt/data/a", 10), saved("/mnt/data", 30, 7), saved("/mnt/data/b", 20), saved("/home", 5)];

  it("shows the largest saved result of the drive, never two", () => {
    expect(savedForDrive(drives[2], list, drives)?.root).toBe("/mnt/data");
    expect(savedForDrive(drives[0], list, drives)?.root).toBe("/home");
    expect(savedForDrive(drives[1], list, drives)).toBeNull();
  });

  it("prefers the live estimate of a scan on the same drive over the saved one", () => {
    const live = { bytes: 99, root: "/mnt/data/a", honest: true };
    const s = savedForDrive(drives[2], list, drives);
    expect(reclaimFor(drives[2], live, s, drives)).toBe(live);
    expect(reclaimFor(drives[0], live, saved("/home", 5, 3), drives)).toEqual({ bytes: 3, root: "/home", honest: false });
    expect(reclaimFor(drives[0], live, saved("/home", 5), drives)).toBeNull();
    expect(reclaimFor(drives[2], null, s, drives)).toEqual({ bytes: 7, root: "/mnt/data", honest: false });
  });
});
