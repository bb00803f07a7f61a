// Entry points the frame calls into screens that register themselves when their code loads.
// Until a screen is there, the frame leaves that step out.

export interface FrameHooks {
  // Starts a scan of a folder and puts the page into a fresh explore state.
  beginScan?: (path: string) => void;
  // Adds node ids to the clean-up basket.
  addToBasket?: (ids: number[]) => void;
  // Shows a node in the explore view.
  reveal?: (id: number) => void;
  // Puts back the clean-up basket kept for a finished scan.
  restoreBasket?: (scanId: number) => void;
}

export const frameHooks: FrameHooks = {};
