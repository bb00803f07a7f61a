import { describe, expect, it } from "vitest";
import { GB, hiddenBannerShows, itemSizeText } from "./hiddenSpace";

describe("hidden-space banner", () => {
  it("needs a gap of at least 1 GB and 3 % of the used space", () => {
    expect(hiddenBannerShows({ used: 100 * GB, gap: 3 * GB })).toBe(true);
    expect(hiddenBannerShows({ used: 100 * GB, gap: 2.9 * GB })).toBe(false);
    expect(hiddenBannerShows({ used: 20 * GB, gap: GB })).toBe(true);
    expect(hiddenBannerShows({ used: 20 * GB, gap: GB - 1 })).toBe(false);
    expect(hiddenBannerShows({ used: 0, gap: -5 })).toBe(false);
    expect(hiddenBannerShows(null)).toBe(false);
  });
  it("names an unknown size by whether elevation would tell it", () => {
    const f = (n: number) => `${n} B`;
    expect(itemSizeText({ size: null, needsAdmin: true }, f)).toBe("需要系統管理員才能知道");
    expect(itemSizeText({ size: null, needsAdmin: false }, f)).toBe("—");
    expect(itemSizeText({ size: 0, needsAdmin: false }, f)).toBe("0 B");
  });
});
