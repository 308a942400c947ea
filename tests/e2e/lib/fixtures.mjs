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

// A secure controller already paired with this computer by `key`, out of its
// pairing window, holding these files beside its system.json.
export const pairedSecureController = ({ id, name, serial, key, files, rssi = -52 }) => ({
  kind: 'secure',
  id,
  name,
  serial,
  authModel: 3,
  pairingMode: false,
  rssi,
  enrollmentSlots: 2,
  enrollmentKeys: [key],
  files: { '/system.json': { serial, model: 'zelvo-brava' }, ...files },
});
