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
  document.addEventListener('DOMContentLoaded', function() {
    var content = document.querySelector('body > .navbar ~ .container-fluid, body > .navbar ~ div');
    if (content) {
      content.setAttribute('role', 'main');
      content.id = content.id || 'main';
    }
  });
})();
