// The page half of the hub's interface. C++ describes every frame; this script only draws
// what it is sent and reports what the user does. Messages travel as JSON text in the
// detail of two document events (docs/render-protocol.md):
//   kitelane:receive  C++ → page: frames, patches, location changes
//   kitelane:send     page → C++: ready, applied, resync, events, routes, shortcuts
(function () {
  'use strict';

  var SVG_NS = 'http://www.w3.org/2000/svg';
  var PROPERTIES = { value: '', checked: false, selected: false, indeterminate: false };
  var EDITABLE_INPUT_TYPES = ['email', 'number', 'password', 'search', 'tel', 'text', 'url'];
  var FRAME_FALLBACK_MS = 250;

  var win = window;
  var doc = document;
  var listeners = [];
  var disposed = false;

  function send(message) {
    doc.dispatchEvent(new win.CustomEvent('kitelane:send', { detail: JSON.stringify(message) }));
  }

  function listen(target, type, handler, capture) {
    target.addEventListener(type, handler, capture);
    listeners.push([target, type, handler, capture]);
  }

  function currentFragment() {
    return win.location.hash.replace(/^#/, '');
  }

  function reducedMotion() {
    return typeof win.matchMedia === 'function' &&
      win.matchMedia('(prefers-reduced-motion: reduce)').matches;
  }

  // --- drawing -------------------------------------------------------------------------

  // The page's #root holds the boot screen until the first frame replaces its content.
  function mountPoint() {
    var root = doc.getElementById('root');
    if (!root) {
      root = doc.createElement('div');
      root.id = 'root';
      doc.body.appendChild(root);
    }
    return root;
  }

  function iconStore() {
    var store = doc.getElementById('kl-icons');
    if (!store) {
      store = doc.createElementNS(SVG_NS, 'svg');
      store.setAttribute('id', 'kl-icons');
      store.setAttribute('aria-hidden', 'true');
      store.setAttribute('focusable', 'false');
      store.setAttribute('style', 'position:absolute;width:0;height:0;overflow:hidden');
      doc.body.insertBefore(store, doc.body.firstChild);
    }
    return store;
  }

  function isTextControl(node) {
    return node && (node.localName === 'textarea' ||
      (node.localName === 'input' && EDITABLE_INPUT_TYPES.indexOf(node.type) >= 0));
  }

  function setProperty(node, name, value) {
    if (!Object.prototype.hasOwnProperty.call(PROPERTIES, name)) {
      throw new Error('unknown property ' + name);
    }
    var next = value === null ? PROPERTIES[name] : value;
    // The field the user is typing in keeps what they typed; the state catches up through
    // the input events it reports.
    if (name === 'value' && node === doc.activeElement && isTextControl(node)) {
      return;
    }
    if (node[name] !== next) {
      node[name] = next;
    }
  }

  function setDocumentAttributes(attributes) {
    if (!attributes) {
      return;
    }
    Object.keys(attributes).forEach(function (name) {
      doc.documentElement.setAttribute(name, String(attributes[name]));
    });
  }

  function createNode(description, inSvg) {
    if (typeof description === 'string') {
      return doc.createTextNode(description);
    }
    var tag = description.t;
    var svg = inSvg || tag === 'svg';
    var node = svg ? doc.createElementNS(SVG_NS, tag) : doc.createElement(tag);
    (description.a || []).forEach(function (pair) {
      node.setAttribute(pair[0], pair[1]);
    });
    (description.c || []).forEach(function (child) {
      node.appendChild(createNode(child, svg && tag !== 'foreignObject'));
    });
    (description.p || []).forEach(function (pair) {
      setProperty(node, pair[0], pair[1]);
    });
    return node;
  }

  function childrenAreSvg(parent) {
    return parent.namespaceURI === SVG_NS && parent.localName !== 'foreignObject';
  }

  function nodeAt(path) {
    var node = mountPoint().firstChild;
    for (var i = 0; i < path.length; i++) {
      if (!node) {
        break;
      }
      node = node.childNodes[path[i]];
    }
    if (!node) {
      throw new Error('no node at ' + JSON.stringify(path));
    }
    return node;
  }

  function applyOp(op) {
    var kind = op[0];
    var path = op[1];
    var node;
    var parent;
    switch (kind) {
      case 'insert':
        parent = nodeAt(path);
        if (op[2] > parent.childNodes.length) {
          throw new Error('insert past the end');
        }
        parent.insertBefore(createNode(op[3], childrenAreSvg(parent)),
          parent.childNodes[op[2]] || null);
        return;
      case 'remove':
        if (path.length === 0) {
          throw new Error('the root cannot be removed');
        }
        node = nodeAt(path);
        node.parentNode.removeChild(node);
        return;
      case 'move':
        parent = nodeAt(path);
        node = parent.childNodes[op[2]];
        if (!node || op[3] >= parent.childNodes.length) {
          throw new Error('bad move');
        }
        parent.removeChild(node);
        parent.insertBefore(node, parent.childNodes[op[3]] || null);
        return;
      case 'replace':
        if (path.length === 0) {
          var mount = mountPoint();
          var fresh = createNode(op[2], false);
          if (mount.firstChild) {
            mount.replaceChild(fresh, mount.firstChild);
          } else {
            mount.appendChild(fresh);
          }
          return;
        }
        node = nodeAt(path);
        node.parentNode.replaceChild(createNode(op[2], childrenAreSvg(node.parentNode)), node);
        return;
      case 'setAttr':
        nodeAt(path).setAttribute(op[2], op[3]);
        return;
      case 'removeAttr':
        nodeAt(path).removeAttribute(op[2]);
        return;
      case 'setText':
        node = nodeAt(path);
        if (node.nodeType !== 3) {
          throw new Error('setText on an element');
        }
        node.data = op[2];
        return;
      case 'setProp':
        setProperty(nodeAt(path), op[2], op[3]);
        return;
      default:
        throw new Error('unknown operation ' + kind);
    }
  }

  function drawFrame(message) {
    if (typeof message.icons === 'string') {
      iconStore().innerHTML = message.icons;
    }
    mountPoint().innerHTML = message.html;
    setDocumentAttributes(message.document);
  }

  function drawPatch(message) {
    message.ops.forEach(applyOp);
    setDocumentAttributes(message.document);
  }

  // Draws a frame or patch as soon as it arrives and acknowledges it, so that C++ can send the
  // next one at once. The browser paints what the page holds at its next frame, so what
  // arrives between two frames is painted together; drawing at once instead of in the next
  // animation frame keeps a slow frame (one still being painted when a patch arrives) from
  // holding back the acknowledgement, and with it the next keystroke's patch. A failed patch
  // asks for a whole frame.
  function draw(message) {
    try {
      if (message.type === 'frame') {
        drawFrame(message);
      } else {
        drawPatch(message);
      }
    } catch (error) {
      send({ type: 'resync', reason: String(error && error.message || error) });
      return;
    }
    followModals();
    send({ type: 'applied', seq: message.seq });
    // What was drawn may have moved a windowed list or changed its columns. Measured at the
    // next frame, when the browser lays the page out anyway, rather than forcing a layout
    // for every patch.
    requestViewportMeasure();
  }

  // --- windowed lists ------------------------------------------------------------------

  // An element marked data-kl-viewport="name" is a long list of which C++ draws only the part
  // near the screen. The page reports that part: the visible band in the element's own pixels
  // (from its top edge) and its grid's column count, whenever the band has moved by the
  // element's data-kl-viewport-step pixels or the columns changed.
  var viewportReports = {};
  var viewportRequested = false;

  function gridColumns(node) {
    var columns = win.getComputedStyle(node).gridTemplateColumns || '';
    var count = columns.trim() && columns !== 'none' ? columns.trim().split(/\s+/).length : 1;
    return count;
  }

  function measureViewports() {
    var nodes = doc.querySelectorAll('[data-kl-viewport]');
    for (var i = 0; i < nodes.length; i++) {
      var node = nodes[i];
      var name = node.getAttribute('data-kl-viewport');
      var step = Math.max(1, Number(node.getAttribute('data-kl-viewport-step')) || 1);
      var top = node.getBoundingClientRect().top;
      var start = Math.floor(Math.max(0, -top) / step) * step;
      var end = Math.ceil(Math.max(0, win.innerHeight - top) / step) * step;
      var columns = gridColumns(node);
      var key = start + ',' + end + ',' + columns;
      if (viewportReports[name] !== key) {
        viewportReports[name] = key;
        send({ type: 'viewport', name: name, start: start, end: end, columns: columns });
      }
    }
  }

  function requestViewportMeasure() {
    if (viewportRequested || disposed) {
      return;
    }
    viewportRequested = true;
    atNextFrame(function () {
      viewportRequested = false;
      measureViewports();
    });
  }

  // Runs `fn` once, at the next animation frame or after FRAME_FALLBACK_MS, whichever comes
  // first: animation frames pause while the window is hidden, and the timer keeps the page in
  // step. Nothing runs once the script has been disposed.
  function atNextFrame(fn) {
    var done = false;
    var run = function () {
      if (done || disposed) {
        return;
      }
      done = true;
      fn();
    };
    if (typeof win.requestAnimationFrame === 'function') {
      win.requestAnimationFrame(run);
    }
    win.setTimeout(run, FRAME_FALLBACK_MS);
  }

  function setLocation(message) {
    var fragment = '#' + message.fragment;
    if (message.replace) {
      // No history entry and no hashchange event.
      win.history.replaceState(win.history.state, '', fragment);
    } else if (win.location.hash !== fragment) {
      win.location.hash = fragment;
    }
  }

  function receive(event) {
    var message;
    try {
      message = JSON.parse(event.detail);
    } catch (error) {
      return;
    }
    if (!message || typeof message !== 'object') {
      return;
    }
    switch (message.type) {
      case 'frame':
      case 'patch':
        draw(message);
        break;
      case 'location':
        setLocation(message);
        break;
      case 'hello':
        announce();
        break;
      default:
        break;
    }
  }

  // --- input ---------------------------------------------------------------------------

  function closestWith(target, attribute) {
    var node = target && target.nodeType === 1 ? target : target && target.parentElement;
    return node && typeof node.closest === 'function' ? node.closest('[' + attribute + ']') : null;
  }

  function argsOf(node) {
    var text = node.getAttribute('data-kl-args');
    if (text === null) {
      return null;
    }
    try {
      return JSON.parse(text);
    } catch (error) {
      return null;
    }
  }

  function report(kind, node, action, extra) {
    var message = { type: 'event', kind: kind, action: action, args: argsOf(node) };
    if (extra) {
      Object.keys(extra).forEach(function (key) {
        message[key] = extra[key];
      });
    }
    send(message);
  }

  function isDisabled(node) {
    return node.disabled === true || node.getAttribute('aria-disabled') === 'true';
  }

  function encodeBase64(buffer) {
    var bytes = new Uint8Array(buffer);
    var chunks = [];
    for (var i = 0; i < bytes.length; i += 0x8000) {
      chunks.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)));
    }
    return win.btoa(chunks.join(''));
  }

  function readFile(file, type) {
    return new Promise(function (resolve, reject) {
      var reader = new win.FileReader();
      reader.onload = function () {
        resolve({
          name: file.name || '',
          type: type,
          size: file.size,
          data: encodeBase64(reader.result)
        });
      };
      reader.onerror = function () {
        reject(reader.error);
      };
      reader.readAsArrayBuffer(file);
    });
  }

  // The media type of a chosen file: the one its name's extension implies (as the hub reads
  // it), else what the platform says.
  var TYPES_BY_EXTENSION = {
    png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', webp: 'image/webp',
    gif: 'image/gif', bmp: 'image/bmp'
  };

  // The media type the platform gives a file or a clipboard item, in lower case ('' for none).
  function platformFileType(file) {
    return String(file.type || '').toLowerCase();
  }

  function isImageType(type) {
    return type.indexOf('image/') === 0;
  }

  function chosenFileType(file) {
    var name = String(file.name || '');
    var dot = name.lastIndexOf('.');
    var byName = dot >= 0 ? TYPES_BY_EXTENSION[name.slice(dot + 1).toLowerCase()] : undefined;
    return byName || platformFileType(file);
  }

  function numberAttribute(node, name) {
    var value = Number(node.getAttribute(name));
    return isFinite(value) && value > 0 ? value : 0;
  }

  // Reads the files the control's limits allow (data-kl-accept, data-kl-max-bytes,
  // data-kl-max-files) and reports all of them in their order: a file of another type, a
  // file that is too large and every file after the allowed number is reported by name, type
  // and size without being read, so the hub can refuse it with its reason and a huge file
  // picked by mistake never enters the page.
  function reportFiles(node, action, files, typeOf) {
    if (!files.length) {
      return;
    }
    var acceptText = node.getAttribute('data-kl-accept');
    var accept = acceptText ? acceptText.split(',').map(function (type) {
      return type.trim().toLowerCase();
    }) : null;
    var maxBytes = numberAttribute(node, 'data-kl-max-bytes');
    var maxFiles = numberAttribute(node, 'data-kl-max-files');
    var read = 0;
    Promise.all(files.map(function (file) {
      var type = typeOf(file);
      var allowed = (!accept || accept.indexOf(type) >= 0) &&
        (!maxBytes || file.size <= maxBytes) && (!maxFiles || read < maxFiles);
      if (!allowed) {
        return Promise.resolve({ name: file.name || '', type: type, size: file.size });
      }
      read += 1;
      return readFile(file, type);
    })).then(function (reported) {
      report('files', node, action, { files: reported });
    }, function (error) {
      report('files', node, action, { files: [], error: String(error) });
    });
  }

  function isFileChooser(node) {
    return node && node.nodeType === 1 && node.localName === 'input' && node.type === 'file' &&
      node.hasAttribute('data-kl-files');
  }

  // A file picker is a button and the hidden file input beside it: the button opens the
  // input's chooser.
  function openFileChooser(button) {
    var picker = button.parentNode;
    var input = picker && picker.querySelector('input[type="file"][data-kl-files]');
    if (input && !input.disabled) {
      input.click();
    }
  }

  function onChosenFiles(input) {
    var files = Array.prototype.slice.call(input.files || []);
    reportFiles(input, input.getAttribute('data-kl-files'), files, chosenFileType);
    // The same file can be chosen again.
    try {
      input.value = '';
    } catch (error) {
      // some engines refuse; the next choice still reports its files
    }
  }

  // Puts `text` on the clipboard within the click that asked for it: through a selected,
  // off-screen text area, which works where the asynchronous clipboard interface is not
  // offered to the page.
  function copyText(text) {
    var area = doc.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.left = '-9999px';
    doc.body.appendChild(area);
    area.select();
    var copied = false;
    try {
      copied = doc.execCommand('copy');
    } catch (error) {
      copied = false;
    }
    doc.body.removeChild(area);
    var clipboard = win.navigator && win.navigator.clipboard;
    if (!copied && clipboard && clipboard.writeText) {
      clipboard.writeText(text).catch(function () {});
    }
  }

  function onClick(event) {
    var copier = closestWith(event.target, 'data-kl-copy');
    if (copier && !isDisabled(copier)) {
      event.preventDefault();
      copyText(copier.getAttribute('data-kl-copy'));
      return;
    }
    var picker = closestWith(event.target, 'data-kl-pick');
    if (picker) {
      if (!isDisabled(picker)) {
        event.preventDefault();
        openFileChooser(picker);
      }
      return;
    }
    var node = closestWith(event.target, 'data-kl-click');
    if (!node || isDisabled(node)) {
      return;
    }
    event.preventDefault();
    report('click', node, node.getAttribute('data-kl-click'));
  }

  function onInput(event) {
    var node = event.target;
    if (node && node.nodeType === 1 && node.hasAttribute('data-kl-input')) {
      report('input', node, node.getAttribute('data-kl-input'), { value: node.value });
    }
  }

  function onChange(event) {
    var node = event.target;
    if (isFileChooser(node)) {
      onChosenFiles(node);
      return;
    }
    if (node && node.nodeType === 1 && node.hasAttribute('data-kl-change')) {
      var extra = { value: node.value };
      if (node.type === 'checkbox' || node.type === 'radio') {
        extra.checked = node.checked;
      }
      report('change', node, node.getAttribute('data-kl-change'), extra);
    }
  }

  function onSubmit(event) {
    var form = event.target;
    event.preventDefault();
    if (form && form.nodeType === 1 && form.hasAttribute('data-kl-submit')) {
      report('submit', form, form.getAttribute('data-kl-submit'));
    }
  }

  function onEnter(event) {
    if (event.key !== 'Enter' || event.isComposing || event.defaultPrevented) {
      return;
    }
    var node = event.target;
    if (node && node.nodeType === 1 && node.hasAttribute('data-kl-enter')) {
      event.preventDefault();
      report('enter', node, node.getAttribute('data-kl-enter'), { value: node.value });
    }
  }

  // A press counts for a backdrop only when it starts on the backdrop itself: presses inside
  // the dialog, and drags that start there, never close it; neither does a press on the
  // backdrop's own scroll bar.
  function onPress(event) {
    var target = event.target;
    if (target && target.nodeType === 1 && target.hasAttribute('data-kl-backdrop') &&
        !onScrollBar(target, event)) {
      report('backdrop', target, target.getAttribute('data-kl-backdrop'));
    }
    // An open pop-up closes on a press anywhere outside it.
    var open = doc.querySelectorAll('[data-kl-dismiss]');
    for (var i = 0; i < open.length; i++) {
      if (!open[i].contains(target)) {
        report('dismiss', open[i], open[i].getAttribute('data-kl-dismiss'));
      }
    }
  }

  // Whether a press falls on the element's own scroll bars (beyond its client area).
  function onScrollBar(node, event) {
    var box = node.getBoundingClientRect();
    var barWidth = node.offsetWidth - 2 * node.clientLeft - node.clientWidth;
    var barHeight = node.offsetHeight - 2 * node.clientTop - node.clientHeight;
    return (barWidth > 0 && event.clientX - box.left - node.clientLeft >= node.clientWidth) ||
      (barHeight > 0 && event.clientY - box.top - node.clientTop >= node.clientHeight);
  }

  // The files a paste carries: the items that are files of an image type (a copied file of
  // another kind usually comes with its path as text, which must paste as usual).
  function pastedImages(clipboard) {
    var files = [];
    var items = clipboard.items || [];
    for (var i = 0; i < items.length; i++) {
      if (items[i].kind === 'file' && isImageType(platformFileType(items[i]))) {
        var file = items[i].getAsFile();
        if (file) {
          files.push(file);
        }
      }
    }
    if (!files.length && clipboard.files) {
      files = Array.prototype.slice.call(clipboard.files).filter(function (file) {
        return isImageType(platformFileType(file));
      });
    }
    return files;
  }

  // Pasted images become attachments and nothing is inserted; any other paste (text, or a
  // file that is no image together with its path) goes into the field as usual. The page
  // decides at once, as the paste cannot wait for the hub.
  function onPaste(event) {
    var node = closestWith(event.target, 'data-kl-paste');
    if (!node || !event.clipboardData) {
      return;
    }
    var files = pastedImages(event.clipboardData);
    if (!files.length) {
      return;
    }
    event.preventDefault();
    reportFiles(node, node.getAttribute('data-kl-paste'), files, platformFileType);
  }

  // --- dialogs -------------------------------------------------------------------------------

  var FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]):not([hidden]), ' +
    'select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
  var focusBeforeModal = null;

  function topModal() {
    var open = doc.querySelectorAll('[aria-modal="true"]');
    return open.length ? open[open.length - 1] : null;
  }

  // A dialog that opens takes the focus (its field marked data-kl-autofocus, else the dialog
  // itself); when the last one closes, the focus goes back to where it was.
  function followModals() {
    var modal = topModal();
    var active = doc.activeElement;
    if (modal) {
      if (!modal.contains(active)) {
        if (!focusBeforeModal && active && active !== doc.body) {
          focusBeforeModal = active;
        }
        var target = modal.querySelector('[data-kl-autofocus]');
        if (target && !target.matches(FOCUSABLE)) {
          target = target.querySelector(FOCUSABLE);
        }
        (target || modal).focus({ preventScroll: true });
      }
      return;
    }
    if (focusBeforeModal) {
      var back = focusBeforeModal;
      focusBeforeModal = null;
      if (doc.contains(back) && (!doc.activeElement || doc.activeElement === doc.body)) {
        back.focus({ preventScroll: true });
      }
    }
  }

  // While a dialog is open, the focus stays inside it.
  function onFocusIn(event) {
    var modal = topModal();
    if (modal && event.target !== doc && !modal.contains(event.target)) {
      var first = modal.querySelector(FOCUSABLE);
      (first || modal).focus({ preventScroll: true });
    }
  }

  // Escape closes an open pop-up, else the topmost dialog as its backdrop would.
  function onEscape() {
    var open = doc.querySelectorAll('[data-kl-dismiss]');
    if (open.length) {
      for (var i = 0; i < open.length; i++) {
        report('dismiss', open[i], open[i].getAttribute('data-kl-dismiss'));
      }
      return;
    }
    var modal = topModal();
    var backdrop = modal && modal.parentNode;
    if (backdrop && backdrop.nodeType === 1 && backdrop.hasAttribute('data-kl-backdrop')) {
      report('backdrop', backdrop, backdrop.getAttribute('data-kl-backdrop'));
    }
  }

  // --- keyboard and context-menu guard ---------------------------------------------------

  var SWALLOWED_WITH_CONTROL = ['r', 'u', '+', '=', '-', '_', '0'];
  var SWALLOWED_WITH_CONTROL_SHIFT = ['i', 'j', 'c'];

  function onGuardKey(event) {
    if (event.defaultPrevented) {
      return;
    }
    var key = String(event.key || '');
    var lower = key.toLowerCase();
    var control = event.ctrlKey || event.metaKey;
    if (key === 'F5') {
      event.preventDefault();
      event.stopImmediatePropagation();
      // Holding the key down starts one sync, not one per repeat.
      if (!event.repeat) {
        send({ type: 'shortcut', name: 'sync' });
      }
      return;
    }
    if (key === 'Escape') {
      if (!event.isComposing) {
        onEscape();
      }
      return;
    }
    var swallow = key === 'F12' ||
      (control && SWALLOWED_WITH_CONTROL.indexOf(lower) >= 0) ||
      (control && event.shiftKey && SWALLOWED_WITH_CONTROL_SHIFT.indexOf(lower) >= 0);
    if (swallow) {
      event.preventDefault();
      event.stopImmediatePropagation();
    }
  }

  // Whether a context menu may open at this target: the nearest enclosing input, text area,
  // select or content-editable element decides.
  function allowsContextMenu(target) {
    var node = target && target.nodeType === 1 ? target : target && target.parentElement;
    for (; node && node.nodeType === 1; node = node.parentElement) {
      var tag = node.localName;
      if (tag === 'input') {
        return EDITABLE_INPUT_TYPES.indexOf(node.type) >= 0 && !node.disabled && !node.readOnly;
      }
      if (tag === 'textarea') {
        return !node.disabled && !node.readOnly;
      }
      if (tag === 'select') {
        return !node.disabled;
      }
      if (node.hasAttribute('contenteditable')) {
        return node.getAttribute('contenteditable') !== 'false';
      }
    }
    return false;
  }

  function onContextMenu(event) {
    if (!allowsContextMenu(event.target)) {
      event.preventDefault();
    }
  }

  // --- start and stop ---------------------------------------------------------------------

  // A page served with the hub's screen already in place names it once, in its first
  // announcement: C++ then sends only what changed since, not the whole frame again (which
  // would replace every element the user may already be pointing at).
  function announce() {
    var message = { type: 'ready', fragment: currentFragment(), reducedMotion: reducedMotion() };
    var root = doc.getElementById('root');
    if (root && root.hasAttribute('data-kl-served')) {
      message.served = root.getAttribute('data-kl-served');
      root.removeAttribute('data-kl-served');
    }
    send(message);
  }

  function onHashChange() {
    send({ type: 'route', fragment: currentFragment() });
  }

  function dispose() {
    disposed = true;
    listeners.forEach(function (entry) {
      entry[0].removeEventListener(entry[1], entry[2], entry[3]);
    });
    listeners = [];
  }

  listen(doc, 'kitelane:receive', receive, false);
  listen(win, 'keydown', onGuardKey, true);
  listen(win, 'contextmenu', onContextMenu, true);
  listen(doc, 'click', onClick, false);
  listen(doc, 'input', onInput, false);
  listen(doc, 'change', onChange, false);
  listen(doc, 'submit', onSubmit, false);
  listen(doc, 'keydown', onEnter, false);
  listen(doc, 'mousedown', onPress, false);
  listen(doc, 'paste', onPaste, false);
  listen(doc, 'focusin', onFocusIn, false);
  listen(win, 'hashchange', onHashChange, false);
  // Scroll events do not bubble: the capture phase sees those of every scrolling element.
  listen(doc, 'scroll', requestViewportMeasure, true);
  listen(win, 'resize', requestViewportMeasure, false);
  listen(win, 'pagehide', dispose, false);

  win.kitelaneShim = { dispose: dispose, allowsContextMenu: allowsContextMenu };

  if (doc.readyState === 'loading') {
    doc.addEventListener('DOMContentLoaded', announce, { once: true });
  } else {
    announce();
  }
})();
