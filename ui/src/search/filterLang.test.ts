import { describe, expect, it } from "vitest";
import { EMPTY_FILTER, type Filter } from "../store";
import {
  GB,
  MB,
  filterToQuery,
  filterToText,
  matchPieces,
  parseFilterText,
  pickSuggestions,
  relaxationProbes,
  sizeToSlider,
  sliderToSize,
} from "./filterLang";

const parse = (t: string) => parseFilterText(t);
const f = (patch: Partial<Filter>): Filter => ({ ...EMPTY_FILTER, ...patch });

describe("filter language", () => {
  it("reads sizes, ages, types, extensions and scopes, with their errors", () => {
    expect(parse("大小>500").errors).toEqual(["看不懂大小「大小>500」，請寫成像「大小>1GB」或「>500MB」"]);
    expect(parse(">500MB").filter.minSize).toBe(500 * MB);
    expect(parse("size>=1.5gb").filter.minSize).toBe(Math.round(1.5 * GB));
    expect(parse("大小<2GB").filter.maxSize).toBe(2 * GB);
    expect(parse("大小:1GB").filter.minSize).toBe(GB);
    expect(parse("沒動<1年").errors).toEqual(["看不懂時間「沒動<1年」，請寫成像「沒動>1年」或「沒動>6個月」"]);
    expect(parse(">1年").filter.ageDays).toBe(365);
    expect(parse("沒動:半年").filter.ageDays).toBe(180);
    expect(parse("6個月").filter.text).toBe("6個月");
    const a = parse("類型:影片,圖片").filter;
    const b = parse("type:photo、video").filter;
    expect(filterToText(b)).toBe("類型:影片,圖片");
    expect(filterToText(a)).toBe(filterToText(b));
    expect(parse("ext:*.MP4,.mkv").filter.exts).toEqual(["mp4", "mkv"]);
    expect(parse("C:\\Temp").filter.text).toBe("C:\\Temp");
    expect(parse("範圍:here").filter.scope).toBe("current");
    expect(parse("範圍:這").errors).toEqual(["看不懂範圍「這」，請寫「範圍:目前資料夾」或「範圍:整個掃描」"]);
    expect(parse("大小＞1GB").filter.minSize).toBe(GB);
    expect(parse("範圍：全部").filter.scope).toBe("all");
    expect(parse("大小>１GB").errors.length).toBe(1);
    expect(parse("foo:bar").errors).toEqual(["不認得「foo:」，可以用：類型: 副檔名: 大小> 大小< 沒動> 範圍:"]);
    expect(parse("空資料夾 安裝檔 旅行  照片").filter).toMatchObject({ empty: true, installer: true, text: "旅行 照片" });
  });

  it("writes the line back in its fixed order", () => {
    const x = f({ cats: [2, 1], exts: ["mp4"], minSize: 10 * MB, maxSize: Math.round(1.5 * GB), ageDays: 180, scope: "current", empty: true, installer: true, text: " a " });
    expect(filterToText(x)).toBe("類型:影片,圖片 副檔名:mp4 大小>10MB 大小<1.5GB 沒動>6個月 範圍:目前資料夾 空資料夾 安裝檔 a");
    expect(filterToText(f({ ageDays: 14, minSize: 500 }))).toBe("大小>500B 沒動>2週");
  });

  it("builds the query: a maximum or a text alone searches folders too", () => {
    expect(filterToQuery(f({ maxSize: 5 }), 7).filesOnly).toBe(false);
    expect(filterToQuery(f({ text: "x" }), 7).filesOnly).toBe(false);
    expect(filterToQuery(f({ exts: ["pdf"] }), 7).filesOnly).toBe(true);
    expect(filterToQuery(f({ empty: true, minSize: 1 }), 7).filesOnly).toBe(false);
    expect(filterToQuery(f({ scope: "current" }), 7)).toMatchObject({ scope: 7, limit: 300 });
  });

  it("maps the slider on a log scale from 1 MB to 100 GB", () => {
    expect([0, 50, 75, 100].map(sliderToSize)).toEqual([MB, 320 * MB, Math.round(5.6 * GB), 100 * GB]);
    expect(Math.round(sizeToSlider(10 * MB))).toBe(20);
    expect(Math.round(sizeToSlider(100 * MB))).toBe(40);
    expect(Math.round(sizeToSlider(GB))).toBe(60);
    expect(sizeToSlider(1)).toBe(0);
  });

  it("marks the pieces of the text in order, and nothing for no match", () => {
    expect(matchPieces("Q3-Report.pdf", " report ")).toEqual([["Q3-", false], ["Report", true], [".pdf", false]]);
    expect(matchPieces("a.mp4", "*.mp4")).toEqual([["a", false], [".mp4", true]]);
    expect(matchPieces("abc", "zz")).toBeNull();
    expect(matchPieces("abc", "")).toBeNull();
  });

  it("probes relaxed filters, never an age step with no age at all", () => {
    const probes = relaxationProbes(f({ ageDays: 365, cats: [1] }));
    expect(probes.map((p) => p.label)).toEqual(["時間改成「半年」", "不限時間", "不限類型", "時間改成「半年」、不限類型", "不限時間、不限類型"]);
    const picked = pickSuggestions(probes, [0, 0, 0, 3, 5]);
    expect(picked.map((p) => p.probe.label)).toEqual(["時間改成「半年」、不限類型", "不限時間、不限類型"]);
    expect(pickSuggestions(probes, [0, 2, 0, 3, 5]).map((p) => p.probe.label)).toEqual(["不限時間"]);
    expect(pickSuggestions(probes, [0, 0, 0, 0, 0])).toEqual([]);
  });
});
