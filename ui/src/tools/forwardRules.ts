// The port-forward dialog's rules as plain data: a new rule, what the form's
// port fields store, Save's check, the list's row text, tooltip and running
// mark, and the connection a forward runs over.
import type { ActiveForward, ForwardRule, Vault } from '../bridge';
import type { SshTab, Tab } from '../store/types';

// A new local rule for the vault's first host ("" when there is none).
export function newForwardRule(vault: Pick<Vault, 'hosts'>, id: string): ForwardRule {
  return {
    id,
    label: '',
    hostId: vault.hosts[0]?.id ?? '',
    kind: 'local',
    bindAddr: '127.0.0.1',
    bindPort: 8080,
    targetHost: 'localhost',
    targetPort: 80,
    autoStart: false,
  };
}

export const isDynamic = (rule: Pick<ForwardRule, 'kind'>) => rule.kind === 'dynamic';

// The number typed into a port field (0 when empty), or null when it holds
// no number. No range check: the host refuses what is no port.
function enteredNumber(text: string): number | null {
  const value = Number(text);
  return Number.isFinite(value) ? value : null;
}

// The bind port field: 0 when empty or no number.
export function bindPortFromEntry(text: string): number {
  return enteredNumber(text) ?? 0;
}

// The target port field: null when empty, no number or 0.
export function targetPortFromEntry(text: string): number | null {
  const value = enteredNumber(text);
  return value === 0 ? null : value;
}

// Save refuses (and shows "?") a rule without bind port, and a local rule
// without target host or port. A dynamic rule's hidden target is not checked.
export function saveRefused(rule: ForwardRule): boolean {
  if (rule.bindPort === 0) return true;
  return !isDynamic(rule) && (!rule.targetHost || !rule.targetPort);
}

// The list's text: the label, else kind:port ("local:8080").
export function ruleText(rule: ForwardRule): string {
  return rule.label || `${rule.kind}:${rule.bindPort}`;
}

// The row's tooltip: "bind:port → target:port", a null part written as
// nothing. Dynamic rules show their kept target too.
export function ruleTooltip(rule: ForwardRule): string {
  return `${rule.bindAddr}:${rule.bindPort} → ${rule.targetHost ?? ''}:${rule.targetPort ?? ''}`;
}

// The first running forward of the rule: the one its "■" stops.
export function runningForwardOf(active: readonly ActiveForward[], ruleId: string): ActiveForward | undefined {
  return active.find((forward) => forward.ruleId === ruleId);
}

// The tabs a forward can run over: connected SSH tabs with a connection id,
// in tab order.
export function openConnections(tabs: readonly Tab[]): SshTab[] {
  return tabs.filter((tab): tab is SshTab => tab.kind === 'ssh' && tab.status === 'connected' && !!tab.connId);
}

// The connection for a rule: the leftmost open tab of the rule's host, else
// the leftmost open tab of any host, else null.
export function connectionFor(tabs: readonly Tab[], hostId: string): string | null {
  const open = openConnections(tabs);
  return (open.find((tab) => tab.hostId === hostId) ?? open[0])?.connId ?? null;
}
