// The frame registers this on the "scan-progress" event; the scan screens own the handling.
export { onScanProgress, type ScanProgress } from "./scan/progress";
