// The corner bar that offers a newer version found by the start-up check.
import { setState, useStore } from "../store";

export function UpdateBar() {
  const offer = useStore((s) => s.updateOffer);
  if (!offer) return null;
  const open = () => setState({ dialog: { kind: "update", offer } });
  return (
    <div className="corner-bar update-bar" role="status">
      <span className="update-dot" aria-hidden="true" />
      <span className="corner-text">
        有新版本 {offer.version}
        <span className="muted"> ・ </span>
        <button className="btn-link" onClick={open}>
          看看更新了什麼
        </button>
        <span className="muted"> ・ </span>
        <button className="btn-link" onClick={() => setState({ updateOffer: null })}>
          稍後
        </button>
        <span className="muted"> ・ </span>
        <button className="btn-link update-now" onClick={open}>
          現在更新
        </button>
      </span>
    </div>
  );
}
