// RecordOptions: the <option>s of a select over a vault list (hosts, groups,
// identities), one per record with its id as the value. Drawn again only
// when the list or the text function changes, so a dialog over a vault of
// thousands of records stays quick while its other fields are typed in.
import { memo, type ReactNode } from 'react';

export interface RecordOptionsProps<T extends { id: string }> {
  records: readonly T[];
  text: (record: T) => string; // keep it the same function between drawings
}

function RecordOptionsOf<T extends { id: string }>({ records, text }: RecordOptionsProps<T>): ReactNode {
  return records.map((record) => (
    <option key={record.id} value={record.id}>
      {text(record)}
    </option>
  ));
}

// memo() loses the type parameter; the component keeps it.
export const RecordOptions = memo(RecordOptionsOf) as typeof RecordOptionsOf;
