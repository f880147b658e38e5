// Stands in for the app where the page is opened without it.
"use strict";
window.kavrelPreview = window.kavrelPreview || null;
