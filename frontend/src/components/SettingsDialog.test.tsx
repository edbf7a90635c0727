// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import type { Config } from '../lib/types';
import { SettingsDialog } from './SettingsDialog';

const config: Config = {
  MonitorInterval: 5,
  ProbeURLs: ['http://one.example/generate_204', 'https://two.example/generate_204'],
  ResolveExternalInfo: false,
  Language: 'en',
};

function open(current: Config | null) {
  const props = { onLoadConfig: vi.fn(async () => {}), onSaved: vi.fn(), onClose: vi.fn() };
  const view = render(<SettingsDialog config={current} {...props} />);
  return { ...props, view };
}

const saveButton = () => screen.getByRole('button', { name: 'Save' });
const interval = () => screen.getByLabelText('Monitor interval');
const errorLine = () => screen.queryByRole('alert')?.textContent ?? null;

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe('SettingsDialog', () => {
  it('reads the configuration when there is none, with every control disabled meanwhile', () => {
    const { onLoadConfig, view } = open(null);
    expect(onLoadConfig).toHaveBeenCalledTimes(1);
    expect(interval()).toHaveProperty('value', '2');
    expect(screen.getByRole('switch', { name: 'Resolve external information' }).getAttribute('aria-checked')).toBe(
      'true',
    );
    expect(interval()).toHaveProperty('disabled', true);
    expect(saveButton()).toHaveProperty('disabled', true);

    view.rerender(<SettingsDialog config={config} onLoadConfig={onLoadConfig} onSaved={vi.fn()} onClose={vi.fn()} />);
    expect(interval()).toHaveProperty('value', '5');
    expect(saveButton()).toHaveProperty('disabled', false);
  });

  it.each([['1.5'], ['1'], ['0'], ['']])('refuses the interval %j', (value) => {
    open(config);
    fireEvent.change(interval(), { target: { value } });
    expect(errorLine()).toBe('Enter a whole number of seconds (minimum 2).');
    expect(saveButton()).toHaveProperty('disabled', true);
  });

  it.each([['-1'], ['1.5'], ['86401'], ['']])('refuses the notification delay %j', (value) => {
    open(config);
    fireEvent.change(screen.getByLabelText('Notify after'), { target: { value } });
    expect(errorLine()).toBe('Enter a whole number of seconds from 0 to 86400 for the notification delay.');
    expect(saveButton()).toHaveProperty('disabled', true);
  });

  it('switches notifications off, and their delay with them', () => {
    open({ ...config, Notifications: true, NotifyMinSec: 120 });
    expect(screen.getByLabelText('Notify after')).toHaveProperty('value', '120');
    fireEvent.click(screen.getByRole('switch', { name: 'Desktop notifications' }));
    expect(screen.getByRole('switch', { name: 'Desktop notifications' }).getAttribute('aria-checked')).toBe('false');
    expect(screen.getByLabelText('Notify after')).toHaveProperty('disabled', true);
    expect(saveButton()).toHaveProperty('disabled', false);
  });

  it.each([
    ['ftp://files.example/x', 'It must start with http:// or https://.'],
    ['http://', 'It has no host: write http:// or https:// and then the host.'],
    ['http:example.com', 'It has no host: write http:// or https:// and then the host.'],
    ['no url', 'It contains a space.'],
    [
      'http://bücher.example/',
      'It contains characters outside ASCII; write an international host name in its xn-- form.',
    ],
    ['http://probe.example:70000/', 'The port "70000" is not a number from 1 to 65535.'],
  ])('marks the probe URL %j with the reason', (url, reason) => {
    open(config);
    const [first] = screen.getAllByRole('textbox', { name: /^Probe URLs \d$/ });
    fireEvent.change(first!, { target: { value: url } });
    expect(first!.getAttribute('aria-invalid')).toBe('true');
    const described = document.getElementById(first!.getAttribute('aria-describedby')!);
    expect(described?.textContent).toBe(`Enter a valid HTTP or HTTPS URL. ${reason}`);
    expect(saveButton()).toHaveProperty('disabled', true);
  });

  it('marks a stored URL the program cannot use, and an interval out of range', () => {
    open({ ...config, ProbeURLs: ['http://ok.example/', 'http:\\\\bad.example'], MonitorInterval: 0 });
    const [good, bad] = screen.getAllByRole('textbox', { name: /^Probe URLs \d$/ });
    expect(good!.getAttribute('aria-invalid')).toBe('false');
    expect(bad!.getAttribute('aria-invalid')).toBe('true');
    expect(document.getElementById(bad!.getAttribute('aria-describedby')!)?.textContent).toBe(
      'Enter a valid HTTP or HTTPS URL. It contains a backslash.',
    );
    expect(errorLine()).toBe('Enter a whole number of seconds (minimum 2).');
    fireEvent.change(interval(), { target: { value: '65536' } });
    expect(errorLine()).toBe('Enter at most 65535 seconds.');
    expect(saveButton()).toHaveProperty('disabled', true);
  });

  it('says why a stored empty list cannot be saved', () => {
    open({ ...config, ProbeURLs: [] });
    expect(errorLine()).toBe('Add at least one probe URL.');
    expect(saveButton()).toHaveProperty('disabled', true);
  });

  it('keeps the last URL: it has no remove button', () => {
    open(config);
    expect(screen.getAllByRole('button', { name: 'Remove URL' })).toHaveLength(2);
    fireEvent.click(screen.getAllByRole('button', { name: 'Remove URL' })[0]!);
    expect(screen.queryByRole('button', { name: 'Remove URL' })).toBeNull();
    expect(screen.getAllByRole('textbox', { name: /^Probe URLs \d$/ })).toHaveLength(1);
  });

  it('adds a trimmed URL only when it is valid', () => {
    open(config);
    const input = screen.getByRole('textbox', { name: 'Add a probe URL' });
    const add = screen.getByRole('button', { name: 'Add' });
    expect(add).toHaveProperty('disabled', true);
    fireEvent.change(input, { target: { value: 'ftp://x.example' } });
    expect(add).toHaveProperty('disabled', true);
    expect(input.getAttribute('aria-invalid')).toBe('true');
    expect(document.getElementById(input.getAttribute('aria-describedby')!)?.textContent).toBe(
      'Enter a valid HTTP or HTTPS URL. It must start with http:// or https://.',
    );
    fireEvent.change(input, { target: { value: '  https://three.example/204  ' } });
    fireEvent.click(add);
    expect(
      screen.getAllByRole('textbox', { name: /^Probe URLs \d$/ }).map((e) => (e as HTMLInputElement).value),
    ).toEqual(['http://one.example/generate_204', 'https://two.example/generate_204', 'https://three.example/204']);
    expect(input).toHaveProperty('value', '');
  });

  it('posts the form as JSON and hands the saved configuration back', async () => {
    const fetchMock = vi.fn(async () => new Response(null, { status: 200 }));
    vi.stubGlobal('fetch', fetchMock);
    const { onSaved } = open(config);
    const [first] = screen.getAllByRole('textbox', { name: /^Probe URLs \d$/ });
    fireEvent.change(first!, { target: { value: '  http://one.example/generate_204 ' } });
    fireEvent.change(interval(), { target: { value: '10' } });
    fireEvent.click(screen.getByRole('switch', { name: 'Resolve external information' }));
    fireEvent.change(screen.getByLabelText('Language'), { target: { value: 'de' } });
    // A configuration without the notification keys shows their defaults.
    expect(screen.getByRole('switch', { name: 'Desktop notifications' }).getAttribute('aria-checked')).toBe('true');
    expect(screen.getByLabelText('Notify after')).toHaveProperty('value', '30');
    fireEvent.change(screen.getByLabelText('Notify after'), { target: { value: '0' } });
    fireEvent.click(saveButton());

    const sent = {
      ProbeURLs: ['http://one.example/generate_204', 'https://two.example/generate_204'],
      MonitorInterval: 10,
      ResolveExternalInfo: true,
      Language: 'de',
      Notifications: true,
      NotifyMinSec: 0,
    };
    await waitFor(() => expect(onSaved).toHaveBeenCalledWith(sent));
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('/config');
    expect(init.method).toBe('POST');
    expect(init.headers).toEqual({ 'Content-Type': 'application/json' });
    expect(typeof init.body).toBe('string');
    expect(JSON.parse(init.body as string)).toEqual(sent);
  });

  it('sends the metrics settings back as they were loaded', async () => {
    const fetchMock = vi.fn(async () => new Response(null, { status: 200 }));
    vi.stubGlobal('fetch', fetchMock);
    const { onSaved } = open({ ...config, MetricsTextfile: '/var/lib/node-exporter', MetricsNetworkNames: true });
    fireEvent.change(interval(), { target: { value: '7' } });
    fireEvent.click(saveButton());
    await waitFor(() => expect(onSaved).toHaveBeenCalled());
    const [, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(JSON.parse(init.body as string)).toMatchObject({
      MonitorInterval: 7,
      MetricsTextfile: '/var/lib/node-exporter',
      MetricsNetworkNames: true,
    });
  });

  it.each([
    [
      new Response('Probe URL "x" cannot be used: it has no host.\n', { status: 400 }),
      'The settings were not saved: Probe URL "x" cannot be used: it has no host.',
    ],
    [new Response('Internal Server Error\n', { status: 500 }), 'Could not save settings. Please try again.'],
    [null, 'Could not save settings. Please try again.'],
  ])('stays open with the reason when saving fails, until the form changes', async (answer, shown) => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => {
        if (answer === null) throw new TypeError('Failed to fetch');
        return answer;
      }),
    );
    const { onSaved, onClose } = open(config);
    fireEvent.click(saveButton());
    await waitFor(() => expect(errorLine()).toBe(shown));
    expect(onSaved).not.toHaveBeenCalled();
    expect(onClose).not.toHaveBeenCalled();
    expect(interval()).toHaveProperty('value', '5');
    fireEvent.change(interval(), { target: { value: '6' } });
    expect(errorLine()).toBeNull();
  });
});
