"use strict";
const api = window.kavrelBridge;
document.getElementById("status").textContent = api ? "Connected to the app." : "No app here.";
