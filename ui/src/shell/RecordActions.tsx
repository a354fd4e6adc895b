// RecordActions: under a record's fields in the record dialogs, the message
// line, then Save and Delete; a record's own actions (`children`) sit at the
// row's right end.
import type { ReactNode } from 'react';
import { useTranslate } from '../i18n/useTranslate';

export interface RecordActionsProps {
  message: string;
  onSave: () => void;
  onDelete: () => void;
  children?: ReactNode;
}

export function RecordActions({ message, onSave, onDelete, children }: RecordActionsProps) {
  const t = useTranslate();
  return (
    <>
      <div className="sm-msg">{message}</div>
      <div className="row">
        <button className="primary" onClick={onSave}>
          {t('save')}
        </button>
        <button className="danger" onClick={onDelete}>
          {t('delete')}
        </button>
        {children && <div style={{ flex: 1 }} />}
        {children}
      </div>
    </>
  );
}
