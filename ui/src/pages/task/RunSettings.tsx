import { useEffect, useRef, useState } from 'react';
import { api } from '../../core/api';
import { useApp } from '../../core/app';
import { EffortPicker, ModelInput } from '../../components/controls';
import { settingsSuffix } from '../../lib/rules';
import { effortLabel } from '../../lib/tables';
import type { ModelInfo } from '../../lib/types';

interface RunSettingsProps {
  taskId: string;
  /** The task's record: a new one arrives with every stored change of the task. */
  record: object;
  model: string;
  effort: string;
  models: ModelInfo[];
  running: boolean;
}

export function RunSettings({ taskId, record, model, effort, models, running }: RunSettingsProps) {
  const { run } = useApp();
  const [text, setText] = useState(model);
  const textNow = useRef(text);
  textNow.current = text;
  const lastSent = useRef(model);
  const shownModel = useRef(model);
  const enterDown = useRef(false);

  // A new model always shows. A new record with the same model shows it too
  // unless the field holds text not yet sent: the stored model can change and
  // change back between two renders (the user's change and a later one), and
  // the field must not keep the one in between.
  useEffect(() => {
    const changed = model !== shownModel.current;
    shownModel.current = model;
    if (!changed && textNow.current !== lastSent.current) return;
    setText(model);
    lastSent.current = model;
  }, [model, record]);

  const suffix = settingsSuffix(running);

  const commit = async (value: string) => {
    const trimmed = value.trim();
    if (trimmed === '') {
      setText(model);
      return;
    }
    if (trimmed === lastSent.current) return;
    lastSent.current = trimmed;
    const result = await run(api.updateTaskSettings(taskId, { model: trimmed }), `模型已切换为 ${trimmed}${suffix}`);
    if (result === undefined) {
      setText(model);
      lastSent.current = model;
    }
  };

  const chooseEffort = (value: string) => {
    if (value === effort) return;
    void run(api.updateTaskSettings(taskId, { effort: value }), `推理强度已切换为「${effortLabel(value)}」${suffix}`);
  };

  return (
    <div className="run-settings">
      <div className="field">
        <span className="field-label">模型</span>
        <ModelInput
          value={text}
          models={models}
          ariaLabel="模型"
          title="从列表选择，或输入模型名后按回车"
          onChange={(value, picked) => {
            setText(value);
            // Typed text waits for Enter or leaving the field, even when it
            // spells a listed id on the way to a longer one.
            if (picked && value !== model && models.some((m) => m.id === value)) void commit(value);
          }}
          // Enter commits when it is released. WebKitGTK delivers the Enter that
          // picks a highlighted suggestion to the page first, with the typed
          // text still in the field, and fills in the pick only after that key
          // press goes unhandled; committing on the release reads the picked
          // text, and leaving the press alone lets the pick happen at all.
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              enterDown.current = !e.nativeEvent.isComposing;
            } else if (e.key === 'Escape') {
              e.preventDefault();
              setText(model);
            }
          }}
          onKeyUp={(e) => {
            if (e.key !== 'Enter' || !enterDown.current) return;
            enterDown.current = false;
            void commit(e.currentTarget.value);
          }}
          onBlur={() => void commit(text)}
        />
      </div>
      <div className="field effort-field">
        <span className="field-label">推理强度</span>
        <EffortPicker value={effort} onChange={chooseEffort} />
      </div>
    </div>
  );
}
