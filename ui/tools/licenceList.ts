// Builds the page's list of the open-source packages the program contains, offline: the page's
// production packages from package-lock.json, then the Debian packages that own the files the
// native build links (the list CMake writes), with their version and declared licence.
import { execFileSync } from "node:child_process";
import { readFileSync, realpathSync, statSync } from "node:fs";
import type { LicenceEntry } from "../src/about/licences";

interface LockPackage {
  version?: string;
  license?: string;
  dev?: boolean;
  devOptional?: boolean;
}

export function pagePackages(lockText: string): LicenceEntry[] {
  const lock = JSON.parse(lockText) as { packages?: Record<string, LockPackage> };
  const out: LicenceEntry[] = [];
  for (const [key, p] of Object.entries(lock.packages ?? {})) {
    const at = key.lastIndexOf("node_modules/");
    if (at < 0 || p.dev || p.devOptional) continue;
    out.push({ name: key.slice(at + "node_modules/".length), version: p.version ?? "", license: p.license ?? "UNKNOWN", kind: "page" });
  }
  return out;
}

// The licence of the "Files: *" paragraph of a machine-readable copyright file, else its first
// "License:" line; null when the file declares none that way.
export function copyrightLicence(text: string): string | null {
  const paragraphs = text.split(/\n\s*\n/);
  const licenceOf = (p: string) => /^License:[ \t]*(\S.*)$/m.exec(p)?.[1].trim() ?? null;
  for (const p of paragraphs) {
    if (/^Files:[ \t]*\*(\s|$)/m.test(p)) {
      const l = licenceOf(p);
      if (l) return l;
    }
  }
  for (const p of paragraphs) {
    const l = licenceOf(p);
    if (l) return l;
  }
  return null;
}

// "pkg:arch: /path" lines of `dpkg-query -S`; diversion lines have no package.
export function ownerOf(searchOutput: string): string | null {
  for (const line of searchOutput.split("\n")) {
    const m = /^([a-z0-9][a-z0-9+.-]*)(?::[a-z0-9-]+)?: \//.exec(line);
    if (m) return m[1];
  }
  return null;
}

const run = (cmd: string, args: string[]) => execFileSync(cmd, args, { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });

export function nativePackages(files: string[]): LicenceEntry[] {
  const seen = new Set<string>();
  const out: LicenceEntry[] = [];
  for (const file of files) {
    let real: string;
    try {
      real = realpathSync(file);
      // a folder belongs to many packages
      if (!statSync(real).isFile()) continue;
    } catch {
      continue;
    }
    // With /usr merged, packages that ship in /lib are registered under that name.
    const names = real.startsWith("/usr/lib/") ? [real, real.slice(4)] : [real];
    let pkg: string | null = null;
    for (const name of names) {
      try {
        pkg = ownerOf(run("dpkg-query", ["-S", name]));
        break;
      } catch {
        // not registered under this name
      }
    }
    if (!pkg || seen.has(pkg)) continue;
    seen.add(pkg);
    let version = "";
    try {
      version = run("dpkg-query", ["-W", "-f=${Version}", pkg]).split("\n")[0].trim();
    } catch {
      // an owner dpkg knows always has a version; leave it blank rather than stop the build
    }
    const doc = `/usr/share/doc/${pkg}/copyright`;
    let license: string | null = null;
    try {
      license = copyrightLicence(readFileSync(doc, "utf8"));
    } catch {
      // no copyright file: say where the terms would be
    }
    out.push({ name: pkg, version, license: license ?? `見 ${doc}`, kind: "native" });
  }
  return out;
}

export function licenceList(lockFile: string, linkedFilesList: string | undefined): LicenceEntry[] {
  const page = pagePackages(readFileSync(lockFile, "utf8"));
  if (!linkedFilesList) {
    console.warn("licence list: KV_LINKED_FILES is not set, so the native packages are not listed");
    return page;
  }
  const files = readFileSync(linkedFilesList, "utf8").split("\n").map((l) => l.trim()).filter(Boolean);
  return [...page, ...nativePackages(files)];
}
