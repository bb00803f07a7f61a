// The settings row that counts the exclusion rules and opens their dialog.
import { useEffect, useState } from "react";
import { api } from "../api";
import { SettingRow } from "../frame/SettingRow";
import { setState } from "../store";
import { ruleCount, rulesOf } from "./logic";

export function ExcludeSettingsRow() {
  const [count, setCount] = useState<number | null>(null);
  useEffect(() => {
    let gone = false;
    api.excludeRules().then(
      (reply) => {
        if (!gone) setCount(ruleCount(rulesOf(reply)));
      },
      () => {},
    );
    return () => {
      gone = true;
    };
  }, []);
  const text = "例如 node_modules、.git、虛擬機器映像。排除的資料夾仍會列出，但不掃描、不算進大小。";
  return (
    <SettingRow name="不要掃描這些" desc={count ? `${text}目前 ${count} 項。` : text}>
      <button className="btn" onClick={() => setState({ dialog: { kind: "exclude" } })}>
        設定…
      </button>
    </SettingRow>
  );
}
