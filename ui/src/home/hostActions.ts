// The home view's actions that wait for the user or the host. Each catches its
// own failures; none rejects.
import type { Group, Host } from '../bridge';
import type { LogLevel } from '../store/types';
import { failureText } from '../util/failureText';
import { duplicateHost } from './hostLists';

type PushLog = (text: string, level?: LogLevel) => void;

export interface DeleteQuestion {
  // The native OK/Cancel question: true for OK, answered asynchronously.
  confirm: (message: string) => Promise<boolean>;
  deleteHost: (id: string) => Promise<void>;
  pushLog: PushLog;
}

// Deletes the host only after an OK. Cancel, a closed question or a question
// that could not be shown keep the host; a failed deletion is logged.
export async function deleteHostAfterConfirm(host: Host, message: string, deps: DeleteQuestion): Promise<void> {
  let answer: boolean;
  try {
    answer = await deps.confirm(message);
  } catch {
    return;
  }
  if (answer !== true) return;
  try {
    await deps.deleteHost(host.id);
  } catch (reason) {
    deps.pushLog(failureText(reason), 'error');
  }
}

// Saves a copy of the host under a new id; a failure is logged.
export async function saveDuplicate(
  host: Host,
  newId: string,
  deps: { saveHost: (host: Host) => Promise<void>; pushLog: PushLog },
): Promise<void> {
  try {
    await deps.saveHost(duplicateHost(host, newId));
  } catch (reason) {
    deps.pushLog(failureText(reason), 'error');
  }
}

// Saves a new top-level group named by the trimmed answer; a cancelled or
// blank answer does nothing; a failure is logged.
export async function saveNewGroup(
  answer: string | null,
  newId: string,
  deps: { saveGroup: (group: Group) => Promise<void>; pushLog: PushLog },
): Promise<void> {
  const label = (answer ?? '').trim();
  if (!label) return;
  try {
    await deps.saveGroup({ id: newId, label, parent: null });
  } catch (reason) {
    deps.pushLog(failureText(reason), 'error');
  }
}
