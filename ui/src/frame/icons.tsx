// Line icons on a 16 x 16 grid drawn in the current text colour, and the application icon.
import type { ReactElement } from "react";

const PATHS: Record<string, ReactElement> = {
  gear: (
    <>
      <circle cx="8" cy="8" r="2.2" />
      <path d="M8 1.8v1.6M8 12.6v1.6M14.2 8h-1.6M3.4 8H1.8M12.4 3.6l-1.1 1.1M4.7 11.3l-1.1 1.1M12.4 12.4l-1.1-1.1M4.7 4.7 3.6 3.6" />
      <circle cx="8" cy="8" r="4.6" />
    </>
  ),
  sun: (
    <>
      <circle cx="8" cy="8" r="3" />
      <path d="M8 1.5v1.5M8 13v1.5M14.5 8H13M3 8H1.5M12.6 3.4l-1 1M4.4 11.6l-1 1M12.6 12.6l-1-1M4.4 4.4l-1-1" />
    </>
  ),
  moon: <path d="M13.5 10.2A5.8 5.8 0 0 1 5.8 2.5a5.8 5.8 0 1 0 7.7 7.7Z" />,
  monitor: (
    <>
      <rect x="1.8" y="2.5" width="12.4" height="8.5" rx="1.2" />
      <path d="M5.5 13.8h5M8 11v2.8" />
    </>
  ),
  close: <path d="M4 4l8 8M12 4l-8 8" />,
  search: (
    <>
      <circle cx="7" cy="7" r="4.3" />
      <path d="M10.2 10.2 14 14" />
    </>
  ),
  folder: <path d="M1.8 4.2c0-.7.5-1.2 1.2-1.2h3l1.5 1.6H13c.7 0 1.2.5 1.2 1.2v6.4c0 .7-.5 1.2-1.2 1.2H3c-.7 0-1.2-.5-1.2-1.2Z" />,
  file: (
    <>
      <path d="M4 1.8h5l3 3v9.4H4Z" />
      <path d="M9 1.8v3h3" />
    </>
  ),
  back: <path d="M10 3 5 8l5 5" />,
  forward: <path d="m6 3 5 5-5 5" />,
  up: <path d="M3 10l5-5 5 5" />,
  down: <path d="M3 6l5 5 5-5" />,
  trash: <path d="M2.5 4h11M6 4V2.5h4V4M4 4l.7 9.5h6.6L12 4M6.8 6.5v4.5M9.2 6.5v4.5" />,
  basket: <path d="M2 6h12l-1.3 7.5H3.3ZM5 6l3-4 3 4M6 8.5v2.5M10 8.5v2.5" />,
  info: (
    <>
      <circle cx="8" cy="8" r="6.2" />
      <path d="M8 7.2v3.8M8 4.8v.1" />
    </>
  ),
  warning: <path d="M8 2 14.5 13.5h-13ZM8 6.5v3M8 11.5v.1" />,
  check: <path d="m3 8.5 3 3 7-7" />,
  plus: <path d="M8 3v10M3 8h10" />,
  minus: <path d="M3 8h10" />,
  refresh: <path d="M13 8a5 5 0 1 1-1.5-3.6M13 2.5v3h-3" />,
  lock: (
    <>
      <rect x="3" y="7" width="10" height="7" rx="1.2" />
      <path d="M5.2 7V5a2.8 2.8 0 0 1 5.6 0v2" />
    </>
  ),
  shield: <path d="M8 1.8 13 3.6v4c0 3-2.1 5.3-5 6.6-2.9-1.3-5-3.6-5-6.6v-4Z" />,
  disk: (
    <>
      <rect x="1.8" y="4" width="12.4" height="8" rx="1.5" />
      <path d="M4.5 9.5h4M11.5 9.5h.1" />
    </>
  ),
  network: (
    <>
      <rect x="4.5" y="1.8" width="7" height="5" rx="1" />
      <path d="M8 6.8v3.4M2 10.2h12M3.5 10.2v3M12.5 10.2v3M8 10.2v3" />
    </>
  ),
  flag: <path d="M3.5 14.5v-12M3.5 2.8h8.2l-1.8 3 1.8 3H3.5" />,
  keyboard: (
    <>
      <rect x="1.5" y="4" width="13" height="8" rx="1.2" />
      <path d="M4 6.8h.1M6.5 6.8h.1M9 6.8h.1M11.5 6.8h.1M5 9.5h6" />
    </>
  ),
};

export type IconName = keyof typeof PATHS;

export function Icon({ name, size = 16, className }: { name: IconName; size?: number; className?: string }) {
  return (
    <svg
      className={className ? `icon ${className}` : "icon"}
      width={size}
      height={size}
      viewBox="0 0 16 16"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.4}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {PATHS[name]}
    </svg>
  );
}

// Three tiles in a rounded square; the orange one stands for the space that can be freed.
export function AppIcon({ size = 26 }: { size?: number }) {
  return (
    <svg className="app-icon" width={size} height={size} viewBox="0 0 1024 1024" aria-hidden="true" focusable="false">
      <rect x="40" y="40" width="944" height="944" rx="216" fill="#2a78d6" stroke="#1b5fae" strokeWidth="16" />
      <rect x="200" y="200" width="300" height="624" rx="56" fill="#ffffff" />
      <rect x="564" y="200" width="260" height="332" rx="56" fill="#ffb37f" />
      <rect x="564" y="596" width="260" height="228" rx="56" fill="#ffffff" opacity="0.78" />
    </svg>
  );
}
