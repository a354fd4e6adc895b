import { afterEach, expect, it } from 'vitest';
import { setHostChannel } from '../bridge';
import { TestChannel } from '../bridge/testChannel';
import { openLink } from './links';

afterEach(() => setHostChannel(null));

it('asks the window to open http and https links, and nothing else', async () => {
  const channel = new TestChannel().install();
  const click = {} as MouseEvent;
  for (const uri of ['https://127.0.0.1:9/a?b=1', 'HTTP://example.org/', 'file:///etc/passwd', 'javascript:alert(1)', 'mailto:x@y']) {
    openLink(click, uri);
  }
  await Promise.resolve();
  expect(channel.sent).toEqual([
    { op: 'browser.open', args: { url: 'https://127.0.0.1:9/a?b=1' } },
    { op: 'browser.open', args: { url: 'HTTP://example.org/' } },
  ]);
});
