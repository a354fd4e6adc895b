// A stand-in for the host's channel, for unit tests: records every request
// and answers through `answer` (default: ok with null).
import { setHostChannel, type EventBatch, type HostChannel } from './transport';

export interface SentRequest {
  cmd?: string;
  op?: string;
  args: Record<string, unknown>;
}

export class TestChannel implements HostChannel {
  sent: SentRequest[] = [];
  receiver: ((batch: EventBatch) => void) | null = null;
  answer: (request: SentRequest) => unknown = () => JSON.stringify({ ok: true, value: null });

  post(message: string): Promise<unknown> {
    const request = JSON.parse(message) as SentRequest;
    this.sent.push(request);
    try {
      return Promise.resolve(this.answer(request));
    } catch (reason) {
      return Promise.reject(reason);
    }
  }

  setReceiver(receive: (batch: EventBatch) => void): void {
    this.receiver = receive;
  }

  push(batch: EventBatch): void {
    this.receiver?.(batch);
  }

  install(): this {
    setHostChannel(this);
    return this;
  }
}
