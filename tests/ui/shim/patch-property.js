// The page half of the diff property test. Given cases made by the C++ diff (the first tree
// as HTML, the patch, the second tree as a node description), it draws each first tree as
// a whole frame through the page script, applies the patch through it, and compares the
// document with the second tree. It runs in any window that has the page script loaded:
// jsdom under Node now, the real web view through WebDriver's executeAsyncScript.
//
//   runPatchCases(window, cases) → Promise<[{index, reason, expected, got}]>
(function (exports) {
  'use strict';

  var REFLECTED = { input: ['value', 'checked'], option: ['selected'] };
  var TEXT_INPUTS = ['', 'text', 'search', 'email', 'password', 'tel', 'url', 'number'];

  function byName(a, b) {
    return a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0;
  }

  // The document as a node description: attributes sorted, properties read live. The
  // attributes that only hold a control's initial state are left out: live properties stand
  // for them.
  function describeDom(node) {
    if (node.nodeType === 3) {
      return node.data;
    }
    var tag = node.localName;
    var skip = REFLECTED[tag] || [];
    var out = { t: tag };
    var attrs = [];
    for (var i = 0; i < node.attributes.length; i++) {
      var attr = node.attributes[i];
      if (skip.indexOf(attr.name) < 0) {
        attrs.push([attr.name, attr.value]);
      }
    }
    if (attrs.length) {
      out.a = attrs.sort(byName);
    }
    var props = [];
    if (tag === 'input') {
      if (node.type === 'checkbox' || node.type === 'radio') {
        props.push(['checked', node.checked]);
      } else {
        props.push(['value', node.value]);
      }
    } else if (tag === 'textarea') {
      props.push(['value', node.value]);
    }
    if (props.length) {
      out.p = props;
    }
    if (tag !== 'textarea') {
      var children = [];
      for (var j = 0; j < node.childNodes.length; j++) {
        var child = node.childNodes[j];
        if (child.nodeType === 1 || child.nodeType === 3) {
          children.push(describeDom(child));
        }
      }
      if (children.length) {
        out.c = children;
      }
    }
    return out;
  }

  // The expected node in the same form: properties at their defaults where the tree has
  // none.
  function describeExpected(node) {
    if (typeof node === 'string') {
      return node;
    }
    var out = { t: node.t };
    if (node.a && node.a.length) {
      out.a = node.a.slice().sort(byName);
    }
    var given = {};
    (node.p || []).forEach(function (pair) {
      given[pair[0]] = pair[1];
    });
    var type = '';
    (node.a || []).forEach(function (pair) {
      if (pair[0] === 'type') {
        type = pair[1].toLowerCase();
      }
    });
    if (node.t === 'input') {
      if (type === 'checkbox' || type === 'radio') {
        out.p = [['checked', given.checked === true]];
      } else if (TEXT_INPUTS.indexOf(type) >= 0) {
        out.p = [['value', typeof given.value === 'string' ? given.value : '']];
      }
    } else if (node.t === 'textarea') {
      out.p = [['value', typeof given.value === 'string' ? given.value : '']];
    }
    if (node.t !== 'textarea' && node.c && node.c.length) {
      out.c = node.c.map(describeExpected);
    }
    return out;
  }

  function runPatchCases(win, cases) {
    var doc = win.document;
    var seq = 1000000;
    var failures = [];

    function deliver(message) {
      doc.dispatchEvent(new win.CustomEvent('kitelane:receive', { detail: JSON.stringify(message) }));
    }

    // Resolves with the page's answer to the frame or patch `expectSeq`.
    function answer(expectSeq) {
      return new Promise(function (resolve) {
        function onSend(event) {
          var message = JSON.parse(event.detail);
          if ((message.type === 'applied' && message.seq === expectSeq) || message.type === 'resync') {
            doc.removeEventListener('kitelane:send', onSend);
            resolve(message);
          }
        }
        doc.addEventListener('kitelane:send', onSend);
      });
    }

    function runOne(index) {
      if (index >= cases.length) {
        return Promise.resolve(failures);
      }
      var item = cases[index];
      var frameSeq = ++seq;
      var frameDone = answer(frameSeq);
      deliver({ type: 'frame', seq: frameSeq, html: item.before, document: {} });
      return frameDone.then(function (first) {
        if (first.type !== 'applied') {
          failures.push({ index: index, reason: 'frame not applied: ' + first.reason });
          return null;
        }
        var patchSeq = ++seq;
        var patchDone = answer(patchSeq);
        deliver({ type: 'patch', seq: patchSeq, ops: item.ops });
        return patchDone;
      }).then(function (second) {
        if (second === null) {
          return runOne(index + 1);
        }
        if (second.type !== 'applied') {
          failures.push({ index: index, reason: 'patch refused: ' + second.reason });
          return runOne(index + 1);
        }
        var root = doc.getElementById('root').firstChild;
        var got = JSON.stringify(describeDom(root));
        var expected = JSON.stringify(describeExpected(item.after));
        if (got !== expected) {
          failures.push({ index: index, reason: 'documents differ', expected: expected, got: got });
        }
        return runOne(index + 1);
      });
    }

    return runOne(0);
  }

  exports.runPatchCases = runPatchCases;
  exports.describeDom = describeDom;
})(typeof module !== 'undefined' ? module.exports : (window.kitelaneTests = window.kitelaneTests || {}));
