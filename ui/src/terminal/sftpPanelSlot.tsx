// The place of the SFTP panel beside a remote terminal: the panel's own view.
export { SftpPanel } from '../sftp/SftpPanel';
export type { SftpPanelProps } from '../sftp/SftpPanel';
