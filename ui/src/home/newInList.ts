// Which hosts a change of the home view's list brought into it: a host is
// new to a section when the section of the same key listed before did not
// hold it, was folded, or was not there. Only the sections asked about are
// looked at, each once.
import type { LayoutSection } from './homeLayout';

export type NewInList = (sectionKey: string, hostId: string) => boolean;

export function newInList(before: readonly LayoutSection[]): NewInList {
  let sections: Map<string, LayoutSection> | null = null;
  const listed = new Map<string, ReadonlySet<string>>();
  return (sectionKey, hostId) => {
    sections ??= new Map(before.map((section) => [section.key, section]));
    const section = sections.get(sectionKey);
    if (!section || section.folded) return true;
    let ids = listed.get(sectionKey);
    if (!ids) {
      ids = new Set(section.hosts.map((host) => host.id));
      listed.set(sectionKey, ids);
    }
    return !ids.has(hostId);
  };
}
