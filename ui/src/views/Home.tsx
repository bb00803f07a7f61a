// The home view's top bar; the drive cards and scan start are added by the home screen's own code.
import { AppIcon } from "../frame/icons";
import { SettingsButton, ThemeButton } from "../frame/buttons";

export default function Home() {
  return (
    <div className="home">
      <header className="topbar">
        <AppIcon size={26} />
        <span className="product-name">科維倫德</span>
        <span className="spacer" />
        <ThemeButton />
        <SettingsButton />
      </header>
      <main className="home-body" />
    </div>
  );
}
