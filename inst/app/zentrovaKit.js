// The app's page behaviour that the server cannot give: a warning before
// a page with estimates is left, a file too large named before it is sent,
// the menu closed after a choice, and the main landmark.
(function() {
  var runKept = false;
  $(document).on('shiny:connected', function() {
    Shiny.addCustomMessageHandler('zk-run-kept', function(kept) {
      runKept = !!kept;
    });
  });
  window.addEventListener('beforeunload', function(e) {
    if (!runKept) return undefined;
    e.preventDefault();
    e.returnValue = 'The estimates of this page are lost when it is left or reloaded: download them first.';
    return e.returnValue;
  });
  // A file over the app's limit is named at once, and not sent: Shiny
  // would refuse it only after the upload.
  document.addEventListener('change', function(e) {
    var t = e.target;
    if (!t || t.type !== 'file' || !t.files || !t.files.length) return;
    var limits = document.getElementById('zk-limits');
    var max = limits ? Number(limits.getAttribute('data-max-bytes')) : 0;
    var f = t.files[0];
    if (max > 0 && f.size > max) {
      e.stopImmediatePropagation();
      var id = t.id;
      t.value = '';
      if (window.Shiny && Shiny.setInputValue) {
        Shiny.setInputValue(id + '_too_big',
          {name: f.name, bytes: f.size, at: Date.now()}, {priority: 'event'});
      }
    }
  }, true);
  // On a narrow screen the menu is a drop-down: a choice closes it.
  document.addEventListener('click', function(e) {
    var link = e.target.closest && e.target.closest('.navbar-collapse .nav-link');
    if (!link) return;
    var open = document.querySelector('.navbar-collapse.show');
    if (open && window.bootstrap) bootstrap.Collapse.getOrCreateInstance(open).hide();
  });
  // What the widgets leave out for a screen reader or a keyboard: a
  // scrolling table or text reachable by the keyboard, decorative icons
  // hidden, the sidebar's resize handle with its value.
  function tidy() {
    document.querySelectorAll('.dataTables_scrollBody, pre.shiny-text-output').forEach(function(e) {
      if (!e.hasAttribute('tabindex')) e.setAttribute('tabindex', '0');
    });
    document.querySelectorAll('.btn i[aria-label], a.btn i[aria-label]').forEach(function(e) {
      e.removeAttribute('aria-label');
      e.setAttribute('aria-hidden', 'true');
    });
    document.querySelectorAll('.bslib-sidebar-resize-handle[role="separator"]').forEach(function(e) {
      var side = e.parentElement && e.parentElement.querySelector(':scope > .sidebar');
      var w = side ? Math.round(side.getBoundingClientRect().width) : 0;
      e.setAttribute('aria-valuenow', String(w));
      if (!e.hasAttribute('aria-valuemin')) e.setAttribute('aria-valuemin', '0');
      if (!e.hasAttribute('aria-valuemax')) e.setAttribute('aria-valuemax', String(window.innerWidth));
      if (!e.hasAttribute('aria-label')) e.setAttribute('aria-label', 'Width of the side panel');
    });
  }
  // Tables and outputs come and go: tidy after each change of the page.
  var pending = null;
  new MutationObserver(function() {
    if (pending) return;
    pending = setTimeout(function() { pending = null; tidy(); }, 50);
  }).observe(document.documentElement, {childList: true, subtree: true});
  document.addEventListener('DOMContentLoaded', function() {
    tidy();
    var content = document.querySelector('body > .navbar ~ .container-fluid, body > .navbar ~ div');
    if (content) {
      content.setAttribute('role', 'main');
      content.id = content.id || 'main';
    }
  });
})();
