import { createElement, Fragment } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { highlightMatches } from "./highlight";

const html = (name: string, text: string) => renderToStaticMarkup(createElement(Fragment, null, highlightMatches(name, text)));

describe("highlightMatches", () => {
  it("marks matches with <mark> and keeps names as text", () => {
    expect(html("<b>report.txt", "report")).toBe("<span>&lt;b&gt;</span><mark>report</mark><span>.txt</span>");
    expect(html("Q3-Report.pdf", "q3*pdf")).toBe("<mark>Q3</mark><span>-Report.</span><mark>pdf</mark>");
    expect(html("plain", "zz")).toBe("plain");
  });
});
