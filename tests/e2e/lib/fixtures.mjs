// Controller files the end-to-end tests give their simulated controllers.

// `n` switched outputs, as a controller.json lists them.
export const switchingOutputs = (n) => Array.from({ length: n }, (_, i) => ({ id: String(i + 1), type: 'switching' }));

// A trigger file holding one show named `name`: eight seconds, one empty lane per output.
export const triggerFile = (name, outputCount) => ({
  enabled: true,
  triggers: [
    {
      id: 1,
      name,
      duration: '8000',
      outputs: switchingOutputs(outputCount).map((o) => ({ outputId: `output-${o.id}`, name: `Lamp ${o.id}`, enabled: true, activationSequences: [] })),
    },
  ],
});
