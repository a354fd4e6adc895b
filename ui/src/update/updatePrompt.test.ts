// The update prompt's work against a stand-in bridge, on fake timers.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Manifest } from '../bridge';
import { resetEventsForTests } from '../bridge/events';
import { TestChannel, type SentRequest } from '../bridge/testChannel';
import { setHostChannel } from '../bridge/transport';
import { translate } from '../i18n/translate';
import type { Translate } from '../i18n/useTranslate';
import { bridgeUpdateHost, startUpdatePrompt, type UpdatePrompt, type UpdateView } from './updatePrompt';

const v024: Manifest = { version: '0.2.4', url: 'https://updates.test/0.2.4', sig: 'c2ln' };
const v025: Manifest = { version: '0.2.5', url: 'https://updates.test/0.2.5', sig: 'c2lnMg==' };

type Answer = { ok: true; value: unknown } | { ok: false; error: string };

// The host behind the channel: update_check answers the next queued answer
// (then the last one again), the yes/no question answers `yes`.
class StandInHost {
  checks: Answer[] = [];
  private lastCheck: Answer = { ok: true, value: null };
  yes = true;
  applyAnswer: Answer = { ok: true, value: null };
  applyNeverAnswers = false;
  readonly channel = new TestChannel();

  constructor() {
    this.channel.answer = (request) =>
      request.cmd === 'update_apply' && this.applyNeverAnswers ? new Promise(() => {}) : JSON.stringify(this.answer(request));
    this.channel.install();
  }

  private answer(request: SentRequest): Answer {
    if (request.cmd === 'update_check') return (this.lastCheck = this.checks.shift() ?? this.lastCheck);
    if (request.cmd === 'update_apply') return this.applyAnswer;
    if (request.op === 'dialog.message') return { ok: true, value: request.args.buttons === 'yes_no' ? this.yes : true };
    return { ok: true, value: null };
  }

  sent(name: string): SentRequest[] {
    return this.channel.sent.filter((request) => request.cmd === name || request.op === name);
  }
}

let lang = 'es';
const texts = (): Translate => (key, placeholders) => translate(lang, key, placeholders);

let host: StandInHost;
let prompt: UpdatePrompt;
let views: UpdateView[];
const view = () => views.at(-1) ?? { offered: null, installing: false };
const flush = () => vi.advanceTimersByTimeAsync(0);

async function start() {
  views = [];
  prompt = startUpdatePrompt(bridgeUpdateHost, texts, (next) => views.push(next));
  await flush();
}

beforeEach(() => {
  vi.useFakeTimers();
  lang = 'es';
  host = new StandInHost();
});
afterEach(() => {
  prompt.stop();
  vi.useRealTimers();
  setHostChannel(null);
  resetEventsForTests();
});

describe('the update prompt', () => {
  it('checks at once and every 15 s; each answer replaces the offer, a failure changes nothing', async () => {
    host.checks = [
      { ok: true, value: v024 },
      { ok: true, value: null },
      { ok: false, error: 'Command update_check not found' },
      { ok: true, value: v025 },
    ];
    await start();
    expect(host.sent('update_check')).toHaveLength(1);
    expect(view().offered).toEqual(v024);

    await vi.advanceTimersByTimeAsync(14_999);
    expect(host.sent('update_check')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(host.sent('update_check')).toHaveLength(2);
    expect(view().offered).toBeNull();

    await vi.advanceTimersByTimeAsync(15_000);
    expect(view().offered).toBeNull();
    await vi.advanceTimersByTimeAsync(15_000);
    expect(view().offered).toEqual(v025);

    // Gone with the shell: no more checks, no more drawing.
    prompt.stop();
    const drawn = views.length;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(host.sent('update_check')).toHaveLength(4);
    expect(views).toHaveLength(drawn);
  });

  it('asks with "Sí"/"No" from the badge in every language and the standard buttons from the menu', async () => {
    lang = 'en';
    host.yes = false;
    host.checks = [{ ok: true, value: v024 }];
    await start();
    await prompt.offer(v024, 'badge');
    await prompt.offer(v024, 'menu');
    expect(host.sent('dialog.message').map((request) => request.args)).toEqual([
      { message: 'Update to v0.2.4 and restart?', buttons: 'yes_no', title: 'brenvik-clone', kind: 'warning', okLabel: 'Sí', cancelLabel: 'No' },
      { message: 'Update to v0.2.4 and restart?', buttons: 'yes_no', title: 'brenvik-clone', kind: 'warning' },
    ]);
    // No installs nothing and keeps the offer.
    expect(host.sent('update_apply')).toEqual([]);
    expect(view()).toEqual({ offered: v024, installing: false });
  });

  it('on yes covers the window at once and applies that manifest once, without waiting', async () => {
    host.checks = [{ ok: true, value: v024 }];
    host.applyNeverAnswers = true;
    await start();
    await prompt.offer(v024, 'badge');
    expect(view().installing).toBe(true);
    expect(host.sent('update_apply').map((request) => request.args)).toEqual([{ man: v024 }]);
    await prompt.offer(v024, 'menu');
    expect(host.sent('update_apply')).toHaveLength(2);
  });

  it('a failed installation takes the overlay away, keeps the offer and shows the host\'s text', async () => {
    host.checks = [{ ok: true, value: v024 }];
    await start();
    await prompt.offer(v024, 'menu');
    expect(view().installing).toBe(true);
    host.channel.push([['update:failed', { text: 'descarga sospechosamente chica' }]]);
    await flush();
    expect(view()).toEqual({ offered: v024, installing: false });
    expect(host.sent('dialog.message').at(-1)?.args).toEqual({
      message: 'No se pudo actualizar: descarga sospechosamente chica',
      buttons: 'ok',
      title: 'brenvik-clone',
      kind: 'error',
    });

    // A rejected update_apply likewise.
    host.applyAnswer = { ok: false, error: 'invalid args `man` for command `update_apply`: missing field `sig`' };
    await prompt.offer(v024, 'badge');
    await flush();
    expect(view()).toEqual({ offered: v024, installing: false });
    expect(host.sent('dialog.message').at(-1)?.args.message).toBe(
      'No se pudo actualizar: invalid args `man` for command `update_apply`: missing field `sig`',
    );
  });
});
