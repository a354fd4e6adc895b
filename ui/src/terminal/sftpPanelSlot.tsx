// The place of the SFTP panel beside a remote terminal. The panel's own view
// takes it by replacing this stand-in with a re-export of itself; until then
// the stand-in holds the panel's width so the terminal beside it is sized as
// it will be.
import type { LogLevel } from '../store/types';

export interface SftpPanelProps {
  connId: string;
  width: number; // pixels
  onLog: (text: string, level: LogLevel) => void;
}

export function SftpPanel({ width }: SftpPanelProps) {
  return <div className="sftp-panel" style={{ width }} />;
}
