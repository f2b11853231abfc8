// Controls shared by every page.
import { useCallback, useId, useRef, useState, type ButtonHTMLAttributes, type ReactNode } from 'react';
import { Check, Loader2, X } from 'lucide-react';
import type { ModelInfo, PromptPreview } from '../lib/types';
import { isListPick } from '../lib/rules';
import { useDialogFocus } from './dialog_focus';
import { EFFORTS, RISK, TASK_STATUS } from '../lib/tables';

type Variant = 'primary' | 'secondary' | 'danger' | 'text';

interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: Variant;
  busy?: boolean;
  icon?: ReactNode;
  small?: boolean;
}

export function Button({ variant = 'secondary', busy = false, icon, small, disabled, className, children, type, ...rest }: ButtonProps) {
  const classes = ['btn', `btn-${variant}`, small ? 'btn-small' : '', className ?? ''].filter(Boolean).join(' ');
  return (
    <button type={type ?? 'button'} className={classes} disabled={disabled || busy} aria-busy={busy || undefined} {...rest}>
      {busy ? <Loader2 className="spin" size={15} aria-hidden /> : icon}
      {children}
    </button>
  );
}

/** A busy flag and a wrapper that holds it for one asynchronous action; a second start is ignored. */
export function useBusy(): [boolean, <T>(action: () => Promise<T>) => Promise<T | undefined>] {
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const guard = useCallback(async <T,>(action: () => Promise<T>): Promise<T | undefined> => {
    if (running.current) return undefined;
    running.current = true;
    setBusy(true);
    try {
      return await action();
    } finally {
      running.current = false;
      setBusy(false);
    }
  }, []);
  return [busy, guard];
}

export function Field({ label, hint, children, htmlFor }: { label: ReactNode; hint?: ReactNode; children: ReactNode; htmlFor?: string }) {
  return (
    <div className="field">
      {htmlFor ? (
        <label className="field-label" htmlFor={htmlFor}>
          {label}
        </label>
      ) : (
        <div className="field-label">{label}</div>
      )}
      {children}
      {hint ? <div className="field-hint">{hint}</div> : null}
    </div>
  );
}

export function PageIntro({ eyebrow, title, description, actions }: { eyebrow: string; title: string; description: string; actions?: ReactNode }) {
  return (
    <div className="page-intro">
      <div>
        <div className="eyebrow">{eyebrow}</div>
        <h1>{title}</h1>
        <p className="muted">{description}</p>
      </div>
      {actions ? <div className="page-intro-actions">{actions}</div> : null}
    </div>
  );
}

export function PanelHeader({ title, action, onAction }: { title: string; action?: string; onAction?: () => void }) {
  return (
    <div className="panel-header">
      <h2>{title}</h2>
      {action && onAction ? (
        <Button variant="text" small onClick={onAction}>
          {action}
        </Button>
      ) : null}
    </div>
  );
}

interface EmptyStateProps {
  icon?: ReactNode;
  title: string;
  text?: string;
  action?: ReactNode;
}

export function EmptyState({ icon, title, text, action }: EmptyStateProps) {
  return (
    <div className="empty-state">
      {icon ? <div className="empty-icon">{icon}</div> : null}
      <strong>{title}</strong>
      {text ? <p className="muted">{text}</p> : null}
      {action}
    </div>
  );
}

/** An empty state alone in a panel, where a page's list would be. */
export function EmptyPanel(props: EmptyStateProps) {
  return (
    <section className="panel">
      <EmptyState {...props} />
    </section>
  );
}

/** One tab button of a `tabs` tab list. */
export function Tab({ selected, onSelect, children }: { selected: boolean; onSelect: () => void; children: ReactNode }) {
  return (
    <button type="button" role="tab" aria-selected={selected} className={selected ? 'tab active' : 'tab'} onClick={onSelect}>
      {children}
    </button>
  );
}

export function StatusBadge({ status }: { status: string }) {
  const entry = TASK_STATUS[status] ?? { label: status, tone: 'muted' as const };
  return (
    <span className={`status-badge tone-${entry.tone}`}>
      {entry.tone === 'live' ? <span className="pulse-dot" aria-hidden /> : null}
      {status === 'applied' ? <Check size={12} aria-hidden /> : null}
      {entry.label}
    </span>
  );
}

export function RiskBadge({ risk }: { risk: string }) {
  const entry = RISK[risk];
  return <span className={`risk-pill risk-${entry?.tone ?? 'unknown'}`}>{entry?.label ?? risk}</span>;
}

export function EffortPicker({ value, onChange, disabled }: { value: string; onChange: (value: string) => void; disabled?: boolean }) {
  return (
    <div className="effort-picker" role="radiogroup" aria-label="推理强度">
      {EFFORTS.map((effort) => {
        const selected = effort.value === value;
        return (
          <button
            key={effort.value || 'default'}
            type="button"
            role="radio"
            aria-checked={selected}
            className={selected ? 'effort-option selected' : 'effort-option'}
            title={effort.hint}
            disabled={disabled}
            onClick={() => onChange(effort.value)}
          >
            {effort.label}
          </button>
        );
      })}
    </div>
  );
}

/** A radio group laid out as a grid of `Choice` cards (two columns, or one). */
export function ChoiceList({ label, oneColumn, children }: { label: string; oneColumn?: boolean; children: ReactNode }) {
  return (
    <div className={oneColumn ? 'choice-list one-column' : 'choice-list'} role="radiogroup" aria-label={label}>
      {children}
    </div>
  );
}

/** One card of a `ChoiceList`; `clip` cuts both lines to one line each. */
export function Choice({ selected, title, sub, clip, onChoose }: { selected: boolean; title: ReactNode; sub: ReactNode; clip?: boolean; onChoose: () => void }) {
  return (
    <button type="button" role="radio" aria-checked={selected} className={selected ? 'choice selected' : 'choice'} onClick={onChoose}>
      {selected ? <Check className="choice-check" size={16} aria-hidden /> : null}
      <span className={clip ? 'choice-title ellipsis' : 'choice-title'}>{title}</span>
      <span className={clip ? 'choice-sub ellipsis' : 'choice-sub'}>{sub}</span>
    </button>
  );
}

interface ModelInputProps {
  id?: string;
  value: string;
  models: ModelInfo[];
  placeholder?: string;
  title?: string;
  disabled?: boolean;
  /** `picked` is true when the text came from the suggestion list rather than from typing. */
  onChange: (value: string, picked: boolean) => void;
  onKeyDown?: (event: React.KeyboardEvent<HTMLInputElement>) => void;
  onKeyUp?: (event: React.KeyboardEvent<HTMLInputElement>) => void;
  onBlur?: () => void;
  autoFocus?: boolean;
  ariaLabel?: string;
}

export function ModelInput({ id, value, models, placeholder, title, disabled, onChange, onKeyDown, onKeyUp, onBlur, autoFocus, ariaLabel }: ModelInputProps) {
  const listId = useId();
  return (
    <>
      <input
        id={id}
        className="input"
        type="text"
        value={value}
        list={listId}
        placeholder={placeholder}
        title={title}
        disabled={disabled}
        spellCheck={false}
        autoComplete="off"
        autoCorrect="off"
        autoCapitalize="off"
        aria-label={ariaLabel}
        autoFocus={autoFocus}
        onChange={(e) => onChange(e.target.value, isListPick(e.nativeEvent.type, (e.nativeEvent as InputEvent).inputType))}
        onKeyDown={onKeyDown}
        onKeyUp={onKeyUp}
        onBlur={onBlur}
      />
      <datalist id={listId}>
        {models.map((m) => (
          <option key={m.id} value={m.id} label={m.displayName ?? undefined} />
        ))}
      </datalist>
    </>
  );
}

interface ModalProps {
  eyebrow?: string;
  title: string;
  description?: string;
  size?: 'medium' | 'large';
  onClose: () => void;
  footer?: ReactNode;
  children: ReactNode;
}

export function Modal({ eyebrow, title, description, size = 'medium', onClose, footer, children }: ModalProps) {
  const titleId = useId();
  const boxRef = useRef<HTMLDivElement>(null);
  const bodyRef = useRef<HTMLDivElement>(null);
  useDialogFocus(boxRef, bodyRef, onClose);

  return (
    <div
      className="modal-backdrop"
      onMouseDown={(event) => {
        if (event.target !== event.currentTarget) return;
        // The press lands on nothing that takes the focus, which the closing gives back to the opener.
        event.preventDefault();
        onClose();
      }}
    >
      <div ref={boxRef} className={`modal modal-${size}`} role="dialog" aria-modal="true" aria-labelledby={titleId} tabIndex={-1}>
        <div className="modal-head">
          <div>
            {eyebrow ? <div className="eyebrow">{eyebrow}</div> : null}
            <h2 id={titleId}>{title}</h2>
            {description ? <p className="muted">{description}</p> : null}
          </div>
          <button type="button" className="icon-btn" aria-label="关闭" title="关闭" onClick={onClose}>
            <X size={18} aria-hidden />
          </button>
        </div>
        {/* Focused by script only: the scroll keys pressed anywhere in the dialog reach it. */}
        <div ref={bodyRef} className="modal-body" tabIndex={-1}>
          {children}
        </div>
        {footer ? <div className="modal-footer">{footer}</div> : null}
      </div>
    </div>
  );
}

const PROMPT_SECTIONS: { key: keyof PromptPreview; title: string; tag: string }[] = [
  { key: 'platform', title: '平台规则', tag: '只读' },
  { key: 'permissions', title: '工具与权限', tag: '由角色权限生成' },
  { key: 'role', title: '角色提示词', tag: '可编辑' },
  { key: 'project', title: '项目上下文', tag: '自动生成' },
  { key: 'task', title: '任务指令', tag: '作为首条用户消息发送' },
];

export function PromptViewer({ sections }: { sections: PromptPreview }) {
  const [tab, setTab] = useState<'structure' | 'raw'>('structure');
  return (
    <div className="prompt-viewer">
      <div className="tabs" role="tablist">
        <Tab selected={tab === 'structure'} onSelect={() => setTab('structure')}>
          结构视图
        </Tab>
        <Tab selected={tab === 'raw'} onSelect={() => setTab('raw')}>
          原始文本
        </Tab>
      </div>
      {tab === 'structure' ? (
        <div className="prompt-sections" role="tabpanel">
          {PROMPT_SECTIONS.map((s) => {
            const text = sections[s.key];
            const shown = s.key === 'task' && text === '' ? '（创建任务时填写）' : text;
            return (
              <section key={s.key} className="prompt-section">
                <div className="prompt-section-head">
                  <strong>{s.title}</strong>
                  <span className="tag">{s.tag}</span>
                </div>
                <pre className="pre">{shown}</pre>
              </section>
            );
          })}
        </div>
      ) : (
        <pre className="pre prompt-raw" role="tabpanel">
          {sections.effective}
        </pre>
      )}
    </div>
  );
}
