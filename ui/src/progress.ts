const MIB = 1024 * 1024;

export function formatSize(bytes: number): string {
  if (bytes <= 0) return '0 MB';
  // bytes / 2^20 is exact, and toFixed breaks exact ties towards the larger digit.
  return `${(bytes / MIB).toFixed(1)} MB`;
}

export interface ProgressView {
  /** Whole percent for the fill's width; null when the size is unknown. */
  percent: number | null;
  label: string;
}

export function progressView(downloaded: number, total: number): ProgressView {
  if (!(total > 0)) return { percent: null, label: 'Please wait...' };
  const percent = Math.min(100, Math.round((downloaded / total) * 100));
  return {
    percent,
    label: `${formatSize(downloaded)} / ${formatSize(total)} (${percent}%)`,
  };
}
