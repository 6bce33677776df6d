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

/**
 * downloaded × 100 / total rounded to the nearest whole number, halves upward, within 0..100.
 * Worked in integers: the float quotient misses exact halves (0.575 × 100 is 57.49…), and
 * downloaded × 100 leaves the exact range of a double for byte counts past 2^53 / 100.
 */
export function wholePercent(downloaded: number, total: number): number {
  const part = BigInt(Math.max(0, Math.trunc(downloaded)));
  const whole = BigInt(Math.trunc(total));
  if (part >= whole) return 100;
  return Number((part * 200n + whole) / (2n * whole));
}

export function progressView(downloaded: number, total: number): ProgressView {
  if (!(total > 0)) return { percent: null, label: 'Please wait...' };
  const percent = wholePercent(downloaded, total);
  return {
    percent,
    label: `${formatSize(downloaded)} / ${formatSize(total)} (${percent}%)`,
  };
}
