// Opens the test page once the extension is ready, so the page never races the extension's start.
chrome.runtime.onInstalled.addListener(() => {
  chrome.tabs.create({url: chrome.runtime.getURL("test.html")});
});
