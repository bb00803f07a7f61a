import { describe, expect, it } from "vitest";
import { copyrightLicence, ownerOf, pagePackages } from "../../tools/licenceList";
import { licenceSummary, type LicenceEntry } from "./licences";

const entry = (license: string, kind: LicenceEntry["kind"] = "native"): LicenceEntry => ({ name: "p", version: "1", license, kind });

describe("licence summary", () => {
  it("counts both sides and names the four most frequent licences, ties in first-seen order", () => {
    const list = [entry("MIT", "page"), entry("ISC"), entry("BSD-2-Clause"), entry("LGPL-2+"), entry("LGPL-2+"), entry("Zlib"), entry("MIT")];
    expect(licenceSummary(list)).toBe(
      "共 7 個（程式本體 6 個、畫面 1 個），建置時自動產生： MIT 2 個、 LGPL-2+ 2 個、 ISC 1 個、 BSD-2-Clause 1 個…",
    );
  });
});

describe("licence list sources", () => {
  it("takes only the production packages of the lock file, scoped names whole", () => {
    const lock = JSON.stringify({
      packages: {
        "": { name: "ui" },
        "node_modules/react": { version: "19.0.0", license: "MIT" },
        "node_modules/vite": { version: "8.0.0", license: "MIT", dev: true },
        "node_modules/@scope/x": { version: "1.0.0", license: "ISC" },
        "node_modules/a/node_modules/b": { version: "2.0.0", devOptional: true },
        "node_modules/c": { version: "3.0.0" },
      },
    });
    expect(pagePackages(lock).map((p) => `${p.name} ${p.version} ${p.license}`)).toEqual([
      "react 19.0.0 MIT",
      "@scope/x 1.0.0 ISC",
      "c 3.0.0 UNKNOWN",
    ]);
  });

  it("reads the licence of the Files: * paragraph, else the first one", () => {
    const dep5 = "Format: x\n\nFiles: src/*\nLicense: BSD-3-Clause\n\nFiles: *\nCopyright: a\nLicense: LGPL-2.1+\n text\n";
    expect(copyrightLicence(dep5)).toBe("LGPL-2.1+");
    expect(copyrightLicence("Files: lib/*\nLicense: Zlib\n")).toBe("Zlib");
    expect(copyrightLicence("This package was debianized by someone.\n")).toBeNull();
  });

  it("finds the owning package in dpkg's search output", () => {
    expect(ownerOf("libfmt9:amd64: /usr/lib/x86_64-linux-gnu/libfmt.so.9.1.0\n")).toBe("libfmt9");
    expect(ownerOf("diversion by dash from: /bin/sh\ndash: /bin/sh\n")).toBe("dash");
    expect(ownerOf("")).toBeNull();
  });
});
