// One row of the settings dialog: a bold name, an optional muted description, its controls on the right.
import type { ReactNode } from "react";

export function SettingRow({ name, desc, children }: { name: string; desc?: ReactNode; children?: ReactNode }) {
  return (
    <section className="setting-row" aria-label={name}>
      <div className="setting-text">
        <h3 className="setting-name">{name}</h3>
        {desc ? <p className="setting-desc">{desc}</p> : null}
      </div>
      <div className="setting-controls">{children}</div>
    </section>
  );
}
