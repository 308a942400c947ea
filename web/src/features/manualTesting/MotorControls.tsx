import { useId } from 'react';

interface SliderProps {
  label: string;
  value: number;
  disabled: boolean;
  /** While dragged: the position only, nothing is sent. */
  onDrag(value: number): void;
  /** Let go (pointer or keyboard): the value to send. */
  onRelease(value: number): void;
}

/** A 0 … 100 % speed slider that sends only when released. */
export function MotorSpeedSlider({ label, value, disabled, onDrag, onRelease }: SliderProps) {
  const id = useId();
  const release = (event: { currentTarget: HTMLInputElement }) => onRelease(Number(event.currentTarget.value));
  return (
    <div className="motor-slider">
      <label htmlFor={id}>{label}</label>
      <input
        id={id}
        type="range"
        min={0}
        max={100}
        step={1}
        value={value}
        disabled={disabled}
        onChange={(event) => onDrag(Number(event.target.value))}
        onPointerUp={release}
        onKeyUp={release}
      />
      <span className="mt-audio-value">{Math.round(value)}%</span>
    </div>
  );
}

interface DirectionProps {
  label: string;
  current: 'forward' | 'reverse';
  disabled: boolean;
  onChoose(direction: 'forward' | 'reverse'): void;
}

export function MotorDirectionButtons({ label, current, disabled, onChoose }: DirectionProps) {
  return (
    <div className="motor-row">
      <span>{label}</span>
      <div className="motor-buttons" role="group" aria-label="Direction">
        {(['forward', 'reverse'] as const).map((direction) => (
          <button
            key={direction}
            type="button"
            aria-pressed={current === direction}
            className={current === direction ? 'active' : undefined}
            disabled={disabled || current === direction}
            onClick={() => onChoose(direction)}
          >
            {direction}
          </button>
        ))}
      </div>
    </div>
  );
}
