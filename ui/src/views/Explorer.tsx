// The explore view, loaded on demand; its panes are added by the explore screen's own code.
import { SettingsButton, ThemeButton } from "../frame/buttons";

export default function Explorer() {
  return (
    <div className="explore-frame">
      <header className="topbar">
        <span className="spacer" />
        <ThemeButton />
        <SettingsButton />
      </header>
    </div>
  );
}
