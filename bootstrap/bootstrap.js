// The start page's script: polls Docker's and the Hub's start-up state, draws
// one of six views, runs the buttons' actions and hands the window to the
// Hub's web interface once the Hub answers and no stack change is under way.
// It runs once, in this one private scope, and defines no global name.
(() => {
  'use strict';

  // The names the window shell gives the bridge, the OS object and the drag
  // attribute (its bridge scripts define them too; the README lists them).
  const BRIDGE_GLOBAL = 'quorvelBridge';
  const OS_GLOBAL = 'quorvelOs';
  const DRAG_ATTRIBUTE = 'data-quorvel-drag-region';

  const MAC_TITLEBAR_PX = 28;
  const TITLEBAR_PX = 40;

  const PROGRESS_POLL_MS = 2000;
  const STUCK_AFTER_MS = 3 * 60 * 1000;
  // Right after launch the application may still be about to start the Hub.
  const NOT_RUNNING_GRACE_MS = 15 * 1000;
  const CHECKING_GIVE_UP_MS = 20 * 1000;
  const HUB_POLL_MS = 1000;
  const LOGS_LINK_AFTER_S = 90;
  const ENGINE_STARTED_GRACE_MS = 15 * 1000;
  const NBSP = '\u00a0';

  const FALLBACK_HUB_URL = 'http://127.0.0.1:5002';
  const COPIED_LABEL = 'Copied';
  const COPIED_MS = 2000;

  const ID_OF = {
    title: 'title',
    status: 'status',
    initialising: 'initialising',
    progress: 'progress',
    barFill: 'bar-fill',
    progressPct: 'progress-pct',
    progressTime: 'progress-time',
    panel: 'panel',
    facts: 'facts',
    rows: 'rows',
    panelError: 'panel-error',
    counts: 'counts',
    command: 'command',
    commandText: 'command-text',
    commandCopy: 'command-copy',
    actions: 'actions',
    startHub: 'start-hub',
    restartHub: 'restart-hub',
    keepWaiting: 'keep-waiting',
    tryAgain: 'try-again',
    installDocker: 'install-docker',
    startEngine: 'start-engine',
    copyError: 'copy-error',
    openLogs: 'open-logs',
    logsError: 'logs-error',
    aside: 'aside',
    waiting: 'waiting',
  };
  const el = {};
  for (const key of Object.keys(ID_OF)) el[key] = document.getElementById(ID_OF[key]);

  // ---- Bridge and title bar ------------------------------------------------

  function invoke(cmd, args) {
    // Looked up at every call, never cached: a bridge placed later is used.
    const bridge = window[BRIDGE_GLOBAL];
    if (!bridge || typeof bridge.invoke !== 'function') {
      return Promise.reject(new Error(BRIDGE_GLOBAL + '.invoke is unavailable'));
    }
    try {
      return args === undefined ? bridge.invoke(cmd) : bridge.invoke(cmd, args);
    } catch (err) {
      return Promise.reject(err);
    }
  }

  function osType() {
    const info = window[OS_GLOBAL];
    if (info && info.os_type !== undefined && info.os_type !== null && info.os_type !== '') return info.os_type;
    const platform = navigator.platform || navigator.userAgent || '';
    if (platform.includes('Mac') || platform.includes('iPhone') || platform.includes('iPad')) return 'macos';
    if ((navigator.userAgent || '').includes('Windows')) return 'windows';
    return 'linux';
  }

  function isMac() {
    return osType() === 'macos';
  }

  const MINIMIZE_ICON =
    '<svg width="10" height="1" viewBox="0 0 10 1" aria-hidden="true">' +
    '<path d="M0 0.5H10" stroke="currentColor" stroke-width="1"/></svg>';
  const MAXIMIZE_ICON =
    '<svg width="10" height="10" viewBox="0 0 10 10" fill="none" aria-hidden="true">' +
    '<rect x="0.5" y="0.5" width="9" height="9" stroke="currentColor" stroke-width="1"/></svg>';
  const RESTORE_ICON =
    '<svg width="10" height="10" viewBox="0 0 10 10" fill="none" aria-hidden="true">' +
    '<rect x="2.5" y="0.5" width="7" height="7" stroke="currentColor" stroke-width="1"/>' +
    '<rect x="0.5" y="2.5" width="7" height="7" stroke="currentColor" stroke-width="1"/></svg>';
  const CLOSE_ICON =
    '<svg width="10" height="10" viewBox="0 0 10 10" fill="none" aria-hidden="true">' +
    '<path d="M1 1L9 9M9 1L1 9" stroke="currentColor" stroke-width="1.2"/></svg>';

  function controlButton(label, className, glyph) {
    const button = document.createElement('button');
    button.type = 'button';
    button.setAttribute('aria-label', label);
    if (className) button.className = className;
    button.innerHTML = glyph;
    return button;
  }

  function sendWindowCommand(cmd) {
    invoke(cmd, { label: 'main' }).catch(() => {});
  }

  function renderTitlebar() {
    const bar = document.createElement('div');
    const mac = isMac();
    document.documentElement.style.setProperty('--titlebar-height', (mac ? MAC_TITLEBAR_PX : TITLEBAR_PX) + 'px');
    if (mac) {
      bar.className = 'titlebar titlebar-mac';
      bar.setAttribute(DRAG_ATTRIBUTE, '');
      document.body.prepend(bar);
      return;
    }
    bar.className = 'titlebar';
    const drag = document.createElement('div');
    drag.className = 'titlebar-drag';
    drag.setAttribute(DRAG_ATTRIBUTE, '');
    const icon = document.createElement('img');
    icon.className = 'titlebar-icon';
    icon.src = './assets/hub-icon.png';
    icon.alt = '';
    const name = document.createElement('span');
    name.className = 'titlebar-title';
    name.textContent = 'Quorvel Hub';
    drag.append(icon, name);

    const minimize = controlButton('Minimize window', '', MINIMIZE_ICON);
    const maximize = controlButton('Maximize window', '', MAXIMIZE_ICON);
    const close = controlButton('Close window', 'close', CLOSE_ICON);
    minimize.addEventListener('click', () => sendWindowCommand('plugin:window|minimize'));
    maximize.addEventListener('click', () => sendWindowCommand('plugin:window|toggle_maximize'));
    close.addEventListener('click', () => sendWindowCommand('plugin:window|close'));

    const syncMaximized = () => {
      invoke('plugin:window|is_maximized', { label: 'main' }).then(
        (maximized) => {
          maximize.innerHTML = maximized ? RESTORE_ICON : MAXIMIZE_ICON;
          maximize.setAttribute('aria-label', maximized ? 'Restore window' : 'Maximize window');
        },
        () => {},
      );
    };
    // The state query is costly on an undecorated window: one query after a
    // burst of resizes, not one per event.
    let pendingCheck = 0;
    window.addEventListener('resize', () => {
      clearTimeout(pendingCheck);
      pendingCheck = setTimeout(syncMaximized, 150);
    });
    syncMaximized();

    const controls = document.createElement('div');
    controls.className = 'titlebar-controls';
    controls.append(minimize, maximize, close);
    bar.append(drag, controls);
    document.body.prepend(bar);
  }

  // ---- State and views -----------------------------------------------------

  const openedAt = Date.now();
  const page = {
    progress: null,
    progressAt: 0,
    // Counts the records put in place: sections drawn from the record alone
    // are redrawn only when it moves.
    progressSerial: 0,
    view: 'checking',
    waitStartedAt: openedAt,
    deadline: openedAt + STUCK_AFTER_MS,
    commandRunning: false,
    startedHere: false,
    commandError: null,
    failedAfterSecs: null,
    installError: null,
    installResult: null,
    installRunning: false,
    engineStarting: false,
    engineError: null,
    engineStartedAt: 0,
    navigating: false,
    pollInFlight: false,
  };

  function clock(seconds) {
    let whole = Math.floor(seconds);
    if (!(whole > 0)) whole = 0;
    return Math.floor(whole / 60) + ':' + String(whole % 60).padStart(2, '0');
  }

  function keepTogether(text) {
    return text.replace(/ /g, NBSP);
  }

  function dayOf(ms) {
    return keepTogether(new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric' }).format(new Date(ms)));
  }

  function timeOf(ms) {
    return keepTogether(new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: '2-digit' }).format(new Date(ms)));
  }

  function minutes(count) {
    return count === 1 ? '1 minute' : count + ' minutes';
  }

  function errorText(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return '';
  }

  function isRecord(value) {
    return value !== null && typeof value === 'object';
  }

  function coreServices(progress) {
    if (!isRecord(progress) || !Array.isArray(progress.services)) return [];
    return progress.services.filter(
      (s) => isRecord(s) && (s.optional === false || s.optional === null || s.optional === undefined),
    );
  }

  // A record without `docker_access`, or one without a `state`, means Docker
  // is usable.
  function accessState(progress) {
    const access = isRecord(progress) ? progress.docker_access : null;
    if (!isRecord(access) || access.state === undefined || access.state === null) return 'available';
    return access.state;
  }

  function downloading(progress) {
    return (
      isRecord(progress) &&
      progress.start_in_progress === true &&
      typeof progress.image_total === 'number' &&
      progress.image_pulled < progress.image_total
    );
  }

  function secsOf(service) {
    return typeof service.starting_secs === 'number' ? service.starting_secs : 0;
  }

  function startingSecs(service) {
    return secsOf(service) + Math.floor((Date.now() - page.progressAt) / 1000);
  }

  function stuckSecs(service) {
    return Math.max(startingSecs(service), (Date.now() - page.waitStartedAt) / 1000);
  }

  function stuckService(core) {
    let found = null;
    for (const s of core) {
      if (s.state === 'starting' && (found === null || secsOf(s) > secsOf(found))) found = s;
    }
    return found;
  }

  function failedService(core) {
    return core.find((s) => s.state === 'failed') || null;
  }

  function nonEmptyText(value) {
    return typeof value === 'string' && value !== '';
  }

  function startError(progress) {
    if (nonEmptyText(page.commandError)) return page.commandError;
    if (isRecord(progress) && nonEmptyText(progress.start_error)) return progress.start_error;
    return '';
  }

  function errorToCopy(progress) {
    const failed = failedService(coreServices(progress));
    const parts = [failed && nonEmptyText(failed.detail) ? failed.detail : '', startError(progress)].filter(
      (t) => t !== '',
    );
    if (parts.length === 2 && parts[0] === parts[1]) parts.pop();
    return parts.join('\n\n');
  }

  const NOT_UP = ['stopped', 'pending', 'not_started'];

  function pickView(now) {
    const progress = page.progress;
    if (progress === null) return 'checking';
    if (accessState(progress) !== 'available') return 'docker';
    const core = coreServices(progress);
    const running = page.commandRunning || progress.start_in_progress === true;
    if (!running && (startError(progress) !== '' || failedService(core))) return 'failed';
    if (!running && progress.user_stopped === true) return 'stopped';
    if (
      !running &&
      core.length > 0 &&
      core.every((s) => NOT_UP.includes(s.state)) &&
      now - openedAt >= NOT_RUNNING_GRACE_MS
    ) {
      return 'stopped';
    }
    // A long first download does not count as stuck.
    if (downloading(progress)) page.deadline = Math.max(page.deadline, now + STUCK_AFTER_MS);
    if (page.view === 'stopped' || page.view === 'failed' || page.view === 'docker') return 'starting';
    return now >= page.deadline ? 'stuck' : 'starting';
  }

  function restartClock(now) {
    page.waitStartedAt = now;
    page.deadline = now + STUCK_AFTER_MS;
  }

  function enterView(view, now) {
    if (view === page.view) return;
    const from = page.view;
    if (view === 'starting' && (from === 'stopped' || from === 'failed' || from === 'docker')) restartClock(now);
    if (view === 'failed' && page.startedHere && page.failedAfterSecs === null) {
      page.failedAfterSecs = (now - page.waitStartedAt) / 1000;
    }
    if (view === 'stopped') page.startedHere = false;
    if (from === 'docker') {
      page.engineError = null;
      page.engineStartedAt = 0;
    }
    page.view = view;
  }

  function giveUpChecking(now) {
    if (page.progress !== null) return;
    if (now - openedAt < CHECKING_GIVE_UP_MS) return;
    page.progress = {
      docker_access: { state: 'error', detail: "Checking Docker didn't finish. Check that Docker is running." },
      services: [],
      progress_pct: 0,
      image_pulled: 0,
      image_total: 0,
      image_pull_pct: 0,
    };
    page.progressAt = now;
    page.progressSerial += 1;
  }

  function pollProgress() {
    // A hung Docker check must not have a second call stacked on it.
    if (page.pollInFlight) return;
    page.pollInFlight = true;
    invoke('get_startup_progress_command')
      .then(
        (record) => {
          if (isRecord(record) && record.start_in_progress === true && !page.commandRunning) {
            // A start run from elsewhere supersedes this page's last failed
            // attempt, and a later failure shows its own time.
            page.commandError = null;
            page.failedAfterSecs = null;
            page.startedHere = false;
          }
          page.progress = isRecord(record) ? record : {};
          page.progressAt = Date.now();
          page.progressSerial += 1;
        },
        () => {},
      )
      .then(() => {
        page.pollInFlight = false;
        render();
      });
  }

  // ---- Rendering -----------------------------------------------------------

  const SERVICE_PHRASE = {
    'qz-hub-db': 'the database',
    'qz-hub-queue': 'the message queue',
    'qz-hub': 'the Hub backend',
    traefik: 'the router',
  };
  const STATE_LABEL = {
    pending: 'Waiting',
    starting: 'Starting',
    ready: 'Ready',
    failed: 'Failed',
    stopped: 'Stopped',
    not_started: 'Not started',
  };
  const STATE_MARK = {
    pending: 'waiting',
    starting: 'starting',
    ready: 'ready',
    failed: 'failed',
    stopped: 'stopped',
    not_started: 'not-started',
  };
  const STATE_TONE = {
    pending: 'tone-muted',
    starting: 'tone-warn',
    ready: 'tone-ok',
    failed: 'tone-bad',
    stopped: 'tone-muted',
    not_started: 'tone-muted',
  };
  const DOCKER_FACT = {
    available: ['Running', ''],
    daemon_unavailable: ['Not running', 'tone-bad'],
    not_installed: ['Not installed', 'tone-bad'],
    permission_denied: ['No permission', 'tone-bad'],
  };
  const COUNTS = [
    ['ready', 'Ready'],
    ['starting', 'Starting'],
    ['pending', 'Waiting'],
    ['failed', 'Failed'],
  ];
  const OCCASIONAL_COUNTS = [
    ['stopped', 'Stopped'],
    ['not_started', 'Not started'],
  ];
  // Ring and dot are one drawing so the dot stays centred under text scaling.
  const STARTING_MARK =
    '<svg viewBox="0 0 10 10" aria-hidden="true">' +
    '<circle cx="5" cy="5" r="4.25" fill="none" stroke="currentColor" stroke-width="1.5"/>' +
    '<circle class="mark-pulse" cx="5" cy="5" r="1.5" fill="currentColor"/></svg>';

  const has = (table, key) => typeof key === 'string' && Object.prototype.hasOwnProperty.call(table, key);
  const stateLabel = (state) => (has(STATE_LABEL, state) ? STATE_LABEL[state] : String(state));
  const stateMark = (state) => (has(STATE_MARK, state) ? STATE_MARK[state] : 'waiting');
  const stateTone = (state) => (has(STATE_TONE, state) ? STATE_TONE[state] : 'tone-muted');

  // The text each element was last given here; rendering is its only writer
  // until the hand-over, so this is its present text without asking the
  // document for it every second.
  const shownText = new WeakMap();

  // Writes only a changed text: the status line is a live region, and a
  // rewrite would have it announced again every second.
  function setText(element, text) {
    const shown = shownText.has(element) ? shownText.get(element) : element.textContent;
    if (shown !== text) element.textContent = text;
    shownText.set(element, text);
  }

  function setHidden(element, hidden) {
    if (element.hidden !== hidden) element.hidden = hidden;
  }

  function setFlag(element, flag) {
    if (element.disabled !== flag) element.disabled = flag;
    const busy = flag ? 'true' : 'false';
    if (element.getAttribute('aria-busy') !== busy) element.setAttribute('aria-busy', busy);
  }

  function textNode(tag, text, className) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    node.textContent = text;
    return node;
  }

  function mark(state) {
    const node = document.createElement('span');
    const kind = stateMark(state);
    node.className = 'mark mark-' + kind;
    node.setAttribute('aria-hidden', 'true');
    if (kind === 'starting') node.innerHTML = STARTING_MARK;
    return node;
  }

  function fact(term, value, tone) {
    const node = document.createElement('div');
    node.className = 'fact';
    node.append(textNode('dt', term), textNode('dd', value, tone));
    return node;
  }

  function hasPresentTime(ms) {
    return typeof ms === 'number' && ms !== 0;
  }

  function wslEngineStopped(progress) {
    if (!isRecord(progress) || progress.docker_engine !== 'wsl-engine') return false;
    const state = accessState(progress);
    return state === 'daemon_unavailable' || state === 'error';
  }

  function engineStarting() {
    return page.engineStarting || (page.engineStartedAt !== 0 && Date.now() - page.engineStartedAt < ENGINE_STARTED_GRACE_MS);
  }

  function dockerHead(access, wslDown) {
    const state = access;
    if (wslDown) {
      return [
        "Docker in WSL isn't running",
        'WSL stopped the Docker engine this Hub runs on. Quorvel Hub starts it again by itself unless you stopped the Hub.',
      ];
    }
    if (state === 'not_installed') {
      // On Linux the page installs nothing: it says what the start accepts.
      return [
        "Docker isn't installed",
        osType() === 'linux'
          ? 'Quorvel Hub needs Docker Engine with its Compose plugin 2.33 or later. Install them and Quorvel Hub will carry on from here.'
          : 'Quorvel Hub runs on Docker. Install it and Quorvel Hub will carry on from here.',
      ];
    }
    if (state === 'permission_denied') {
      return [
        "Quorvel Hub can't use Docker",
        "Your account isn't allowed to use Docker. Add it to the docker group, then log out and back in.",
      ];
    }
    if (state === 'error') {
      const detail = isRecord(page.progress) && isRecord(page.progress.docker_access) ? page.progress.docker_access.detail : null;
      return ["Quorvel Hub can't reach Docker", nonEmptyText(detail) ? detail : "Docker didn't answer. Check that it's running."];
    }
    return [
      "Docker isn't running",
      osType() === 'linux'
        ? 'Quorvel Hub runs on Docker. Start Docker and Quorvel Hub will carry on from here.'
        : 'Quorvel Hub runs on Docker. Open Docker Desktop and Quorvel Hub will carry on from here.',
    ];
  }

  function phraseOf(service) {
    if (has(SERVICE_PHRASE, service.container)) return SERVICE_PHRASE[service.container];
    return 'the ' + String(service.label).toLowerCase();
  }

  function headFor(view, progress, core, elapsed) {
    switch (view) {
      case 'checking':
        return ['Checking Quorvel Hub', "Looking at Docker and the Hub's services…"];
      case 'docker':
        return dockerHead(accessState(progress), wslEngineStopped(progress));
      case 'failed': {
        const failed = failedService(core);
        return [
          "Quorvel Hub couldn't start",
          failed
            ? "Docker couldn't start " + phraseOf(failed) + ". Quorvel Hub won't retry on its own."
            : "Quorvel Hub won't retry on its own until you try again.",
        ];
      }
      case 'stopped': {
        if (progress.user_stopped !== true) {
          return ["Quorvel Hub isn't running", 'Start it to use Quorvel Hub and your apps.'];
        }
        const at = progress.user_stopped_at_ms;
        const when = hasPresentTime(at) ? ' on ' + dayOf(at) + ' at ' + timeOf(at) : '';
        return ['Quorvel Hub is stopped', 'You stopped it' + when + '. It stays stopped until you start it again.'];
      }
      case 'stuck': {
        const stuck = stuckService(core);
        const secs = stuck ? stuckSecs(stuck) : elapsed;
        const who = stuck ? String(stuck.label) : 'Quorvel Hub';
        return [
          "Quorvel Hub hasn't finished starting",
          who + ' has been starting for ' + minutes(Math.max(1, Math.floor(secs / 60))) + '. Restarting the Hub often clears this.',
        ];
      }
      default:
        return [
          'Starting Quorvel Hub',
          downloading(progress)
            ? 'Downloading what Quorvel Hub needs. The first start after an install or update can take a few minutes.'
            : 'Services are coming online…',
        ];
    }
  }

  function timeFor(view, progress, elapsed) {
    if (view === 'stopped') {
      const at = progress.user_stopped_at_ms;
      return progress.user_stopped === true && hasPresentTime(at) ? 'Stopped since ' + dayOf(at) + ', ' + timeOf(at) : 'Not running';
    }
    if (view === 'failed') {
      if (page.failedAfterSecs !== null) return 'Failed after ' + clock(page.failedAfterSecs);
      if (hasPresentTime(progress.start_failed_at_ms)) return 'Failed at ' + timeOf(progress.start_failed_at_ms);
      return 'Failed';
    }
    return clock(elapsed) + ' elapsed';
  }

  // What the facts and the counts were last drawn from (view and record),
  // and the bar's last width: a redraw from the same inputs, such as every
  // tick between two records, leaves them alone without computing anything.
  const drawnFrom = { facts: '', counts: '', barWidth: '' };

  function inputsKey(view) {
    return view + ' ' + page.progressSerial;
  }

  function renderProgress(view, progress, elapsed) {
    const raw = progress.progress_pct;
    const pct = typeof raw === 'number' && !Number.isNaN(raw) ? Math.min(100, Math.max(0, raw)) : 0;
    const shown = view === 'stopped' ? 0 : pct;
    // A running start always shows a sliver; the text never shows it.
    const width = (view === 'starting' || view === 'stuck' ? Math.max(shown, 4) : shown) + '%';
    if (drawnFrom.barWidth !== width) {
      if (el.barFill.style.width !== width) el.barFill.style.width = width;
      drawnFrom.barWidth = width;
    }
    setText(el.progressPct, shown + '%');
    setText(el.progressTime, timeFor(view, progress, elapsed));
  }

  function numberOr0(value) {
    return typeof value === 'number' ? value : 0;
  }

  function renderFacts(view, progress) {
    const key = inputsKey(view);
    if (drawnFrom.facts === key) return;
    drawnFrom.facts = key;
    const images =
      view === 'docker'
        ? '—'
        : numberOr0(progress.image_pulled) +
          ' of ' +
          numberOr0(progress.image_total) +
          ' (' +
          numberOr0(progress.image_pull_pct) +
          '%)';
    const state = accessState(progress);
    const [dockerText, dockerTone] = has(DOCKER_FACT, state) ? DOCKER_FACT[state] : ['Unreachable', 'tone-bad'];
    let apiText = 'Not running';
    let apiTone = '';
    if (progress.hub_api_live === true) {
      apiText = 'Answering';
    } else if (view === 'stuck') {
      apiText = 'Not answering';
      apiTone = 'tone-warn';
    } else if (view === 'starting') {
      apiText = 'Not answering yet';
    }
    const signature = [images, dockerText, dockerTone, apiText, apiTone].join('\n');
    if (el.facts.getAttribute('data-signature') === signature) return;
    el.facts.setAttribute('data-signature', signature);
    el.facts.replaceChildren(
      fact('Images pulled', images, ''),
      fact('Docker', dockerText, dockerTone),
      fact('Hub API', apiText, apiTone),
    );
  }

  function rowLabel(service, stuck) {
    return stuck ? 'Starting for ' + clock(stuckSecs(service)) : stateLabel(service.state);
  }

  function serviceRow(service, stuck) {
    const row = document.createElement('div');
    row.className = 'row' + (stuck ? ' row-attn' : '') + (service.state === 'failed' ? ' row-fail' : '');
    const main = document.createElement('div');
    main.className = 'row-main';
    const name = document.createElement('div');
    name.className = 'row-name';
    name.title = String(service.container ?? '');
    name.append(mark(service.state), textNode('span', String(service.label ?? '')));
    const label = textNode('span', rowLabel(service, stuck), 'state ' + stateTone(service.state));
    if (stuck) stuckClock = label;
    main.append(name, label);
    row.append(main);
    if (service.state === 'failed' && nonEmptyText(service.detail)) row.append(textNode('p', service.detail, 'row-detail'));
    return row;
  }

  // Where a Linux user gets a Docker the start accepts. The installers'
  // Linux answers and the start's Compose refusals say the same.
  const LINUX_DOCKER_ADVICE =
    "Where your distribution's own packages are older (as on Debian 12 and current Ubuntu LTS releases), " +
    "install Docker Engine and its Compose plugin from Docker's own packages for your distribution, as " +
    "Docker's install guide for it describes. Then start Docker with: sudo systemctl start docker";

  function dockerStatusNote() {
    if (engineStarting()) return 'Starting the engine… This can take a minute.';
    if (page.engineError !== null) return "The engine didn't start. " + page.engineError;
    if (page.installRunning) return 'Installing Docker… This can take a few minutes.';
    if (page.installError !== null) return "Docker install didn't finish. " + page.installError;
    const result = page.installResult;
    if (isRecord(result) && result.state === 'needs_restart') {
      return 'Docker is installed. Restart to finish using it.' + (nonEmptyText(result.detail) ? ' ' + result.detail : '');
    }
    if (isRecord(result) && result.state === 'completed') {
      return nonEmptyText(result.detail) ? result.detail : 'Docker is installed. Quorvel Hub will carry on once Docker is running.';
    }
    if (osType() === 'linux' && accessState(page.progress) === 'not_installed') return LINUX_DOCKER_ADVICE;
    return 'Service status shows here once Docker is running.';
  }

  function rowsSignature(view, core) {
    if (view === 'docker') return 'docker\n' + dockerStatusNote();
    const stuck = view === 'stuck' ? stuckService(core) : null;
    const lines = core.map((s) =>
      [String(s.container ?? ''), String(s.state ?? ''), nonEmptyText(s.detail) ? s.detail : ''].join('\t'),
    );
    return [view, stuck ? String(stuck.container ?? '') : '', ...lines].join('\n');
  }

  // The state label of the stuck row, kept when the rows are built. Between
  // two rebuilds the other labels cannot change (their states are part of
  // the rows signature), so only this one is refreshed in place.
  let stuckClock = null;

  function refreshRowClocks(view, core) {
    if (view !== 'stuck' || stuckClock === null) return;
    const stuck = stuckService(core);
    if (stuck !== null) setText(stuckClock, rowLabel(stuck, true));
  }

  function renderRows(view, progress, core) {
    const signature = rowsSignature(view, core);
    if (el.rows.getAttribute('data-signature') === signature) {
      refreshRowClocks(view, core);
    } else {
      el.rows.setAttribute('data-signature', signature);
      stuckClock = null;
      if (view === 'docker') {
        el.rows.replaceChildren(textNode('p', dockerStatusNote(), 'rows-note'));
      } else {
        const stuck = view === 'stuck' ? stuckService(core) : null;
        el.rows.replaceChildren(...core.map((s) => serviceRow(s, s === stuck)));
      }
    }
    let error = '';
    if (view === 'failed') {
      const failed = failedService(core);
      if (!(failed && nonEmptyText(failed.detail))) error = startError(progress);
    }
    setText(el.panelError, error);
    setHidden(el.panelError, error === '');
  }

  function renderCounts(view, core) {
    const key = inputsKey(view);
    if (drawnFrom.counts === key) return;
    drawnFrom.counts = key;
    const shown = COUNTS.map(([state, label]) => [
      state,
      view === 'docker' ? '—' : core.filter((s) => s.state === state).length,
      label,
    ]);
    if (view !== 'docker') {
      for (const [state, label] of OCCASIONAL_COUNTS) {
        const n = core.filter((s) => s.state === state).length;
        if (n > 0) shown.push([state, n, label]);
      }
    }
    const signature = shown.map((c) => c.join(':')).join('\n');
    if (el.counts.getAttribute('data-signature') === signature) return;
    el.counts.setAttribute('data-signature', signature);
    el.counts.replaceChildren(
      ...shown.map(([state, n, label]) => {
        const count = document.createElement('span');
        count.className = 'count' + (n === 0 || n === '—' ? ' count-zero' : '');
        count.append(mark(state), textNode('span', String(n), 'count-n'), document.createTextNode(' ' + label));
        return count;
      }),
    );
  }

  function dockerCommand(state) {
    // No install command: the packages a distribution names Docker by may
    // hold a Compose the start refuses (Debian 12's is Compose v1), and
    // Docker's own packages need their source added first.
    if (state === 'daemon_unavailable') return 'sudo systemctl start docker';
    if (state === 'permission_denied') return 'sudo usermod -aG docker $USER';
    return '';
  }

  const ACTION_BUTTONS = ['startHub', 'restartHub', 'keepWaiting', 'tryAgain', 'installDocker', 'startEngine', 'copyError', 'openLogs'];

  function renderActions(view, progress, elapsed) {
    const docker = view === 'docker';
    const shown = {
      startHub: view === 'stopped',
      restartHub: view === 'stuck',
      keepWaiting: view === 'stuck',
      tryAgain: view === 'failed',
      installDocker: docker && accessState(progress) === 'not_installed' && osType() !== 'linux',
      startEngine: docker && wslEngineStopped(progress),
      copyError: view === 'failed' && errorToCopy(progress) !== '',
      openLogs: view === 'stuck' || view === 'failed' || (view === 'starting' && elapsed > LOGS_LINK_AFTER_S),
    };
    for (const key of ACTION_BUTTONS) setHidden(el[key], !shown[key]);
    setFlag(el.installDocker, page.installRunning);
    setFlag(el.startEngine, engineStarting());
    setHidden(el.actions, !ACTION_BUTTONS.some((key) => shown[key]));

    const hint = docker && osType() === 'linux' ? dockerCommand(accessState(progress)) : '';
    setText(el.commandText, hint);
    setHidden(el.command, hint === '');
    setHidden(el.aside, view !== 'stopped');
    setHidden(el.waiting, !docker);
  }

  function render() {
    if (page.navigating) return;
    const now = Date.now();
    giveUpChecking(now);
    enterView(pickView(now), now);
    const view = page.view;
    const progress = page.progress;
    const core = coreServices(progress);
    const elapsed = (now - page.waitStartedAt) / 1000;
    const [heading, status] = headFor(view, progress, core, elapsed);
    setText(el.title, heading);
    setText(el.status, status);
    const checking = view === 'checking';
    setHidden(el.initialising, !checking);
    setHidden(el.progress, checking);
    setHidden(el.panel, checking);
    if (!checking) {
      renderProgress(view, progress, elapsed);
      renderFacts(view, progress);
      renderRows(view, progress, core);
      renderCounts(view, core);
    }
    renderActions(view, progress, elapsed);
  }

  // ---- Actions and hand-over -----------------------------------------------

  function runStart(cmd) {
    const now = Date.now();
    page.commandRunning = true;
    page.startedHere = true;
    page.commandError = null;
    page.failedAfterSecs = null;
    restartClock(now);
    // Straight to starting, so the pressed button is gone before anything
    // else can happen: the page's start needs no guard of its own.
    page.view = 'starting';
    render();
    invoke(cmd)
      .then(
        () => {},
        (err) => {
          page.commandError = errorText(err) || "The Hub didn't start.";
          page.failedAfterSecs = (Date.now() - page.waitStartedAt) / 1000;
        },
      )
      .then(() => {
        page.commandRunning = false;
        pollProgress();
      });
  }

  function keepWaiting() {
    page.deadline = Date.now() + STUCK_AFTER_MS;
    render();
  }

  function installDocker() {
    if (page.installRunning) return;
    page.installRunning = true;
    page.installError = null;
    page.installResult = null;
    render();
    invoke('install_docker_command')
      .then(
        (result) => {
          page.installResult = result;
        },
        (err) => {
          page.installError = errorText(err) || 'Try again, or install Docker yourself.';
        },
      )
      .then(() => {
        page.installRunning = false;
        render();
        pollProgress();
      });
  }

  function startEngine() {
    if (engineStarting()) return;
    page.engineStarting = true;
    page.engineError = null;
    render();
    invoke('start_wsl_engine_command')
      .then(
        () => {
          // Set after a poll had left the Docker view, the time would have a
          // later return there claim that the engine is starting.
          if (page.view === 'docker') page.engineStartedAt = Date.now();
        },
        (err) => {
          page.engineError = errorText(err) || 'Try again in a minute.';
        },
      )
      .then(() => {
        page.engineStarting = false;
        render();
        pollProgress();
      });
  }

  function openLogs() {
    el.logsError.textContent = '';
    el.logsError.hidden = true;
    invoke('open_logs_dir_command').then(
      () => {},
      (err) => {
        el.logsError.textContent = errorText(err) || "Couldn't open the logs folder.";
        el.logsError.hidden = false;
      },
    );
  }

  function copyWithTextarea(text) {
    const area = document.createElement('textarea');
    area.value = text;
    area.readOnly = true;
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.append(area);
    area.select();
    let copied = false;
    try {
      copied = document.execCommand('copy');
    } catch (_) {
      copied = false;
    }
    area.remove();
    return copied;
  }

  async function copyText(text, button) {
    if (!text) return;
    let copied = false;
    try {
      await navigator.clipboard.writeText(text);
      copied = true;
    } catch (_) {
      copied = copyWithTextarea(text);
    }
    if (!copied) return;
    if (!button.hasAttribute('data-label')) button.setAttribute('data-label', button.textContent);
    button.textContent = COPIED_LABEL;
    // Each copy puts the label back on its own schedule; none is extended.
    setTimeout(() => {
      button.textContent = button.getAttribute('data-label');
    }, COPIED_MS);
  }

  function resolveHubUrl() {
    return invoke('get_hub_api_url_command').then(
      (url) => (typeof url === 'string' ? url : FALLBACK_HUB_URL),
      () => FALLBACK_HUB_URL,
    );
  }

  function isHubLive(url) {
    return invoke('check_hub_status', { url }).then(
      (live) => live === true,
      () => false,
    );
  }

  // A stack change can take away the Hub that answers now; the window must
  // not open a Hub that disappears a moment later.
  function hubMayGoAway() {
    // The page's own start counts from the click, before the application
    // has marked anything.
    if (page.commandRunning) return Promise.resolve(true);
    return invoke('get_stack_change_state_command').then(
      (state) => isRecord(state) && (state.stack_change_pending === true || state.start_in_progress === true),
      () => false,
    );
  }

  function handOverAddress(base) {
    return (base.endsWith('/') ? base.slice(0, -1) : base) + '/';
  }

  // The Hub's address once nothing may take it away, none before.
  async function settledHubUrl() {
    if (await hubMayGoAway()) return null;
    // Asked again at every pass, after the stack-change check: a start moves
    // the Hub's port when another program holds it, and whatever answers at
    // the old port is not the Hub.
    return resolveHubUrl();
  }

  async function watchHub() {
    for (;;) {
      const base = await settledHubUrl();
      if (base !== null && (await isHubLive(base))) {
        page.navigating = true;
        el.title.textContent = 'Quorvel Hub is ready';
        el.status.textContent = 'Opening Quorvel Hub…';
        window.location.replace(handOverAddress(base));
        return;
      }
      await new Promise((resolve) => setTimeout(resolve, HUB_POLL_MS));
    }
  }

  // ---- Start-up ------------------------------------------------------------

  el.startHub.addEventListener('click', () => runStart('start_hub_command'));
  el.tryAgain.addEventListener('click', () => runStart('start_hub_command'));
  el.restartHub.addEventListener('click', () => runStart('restart_hub_command'));
  el.keepWaiting.addEventListener('click', keepWaiting);
  el.installDocker.addEventListener('click', installDocker);
  el.startEngine.addEventListener('click', startEngine);
  el.copyError.addEventListener('click', () => copyText(errorToCopy(page.progress), el.copyError));
  el.commandCopy.addEventListener('click', () => copyText(el.commandText.textContent, el.commandCopy));
  el.openLogs.addEventListener('click', openLogs);

  renderTitlebar();
  render();
  setInterval(render, 1000);
  pollProgress();
  setInterval(pollProgress, PROGRESS_POLL_MS);
  watchHub();
})();
