/*
 * Client analytics bootstrap.
 *
 * Runs first on the analytics engine's script thread. It sets up logging and settings helpers, timers, the
 * in-process event queue and the delayed-records queue with its copy on disk, checks for content updates through
 * "xmlUpdate" and loads the downloaded rules script "engine.js". It never sends a record itself: the rules
 * script takes records off the delayed queue once they are delivered.
 *
 * Plain ES5: it runs on every engine the script host offers.
 */

var bootstrapFileVersion = "6666.7777.9999.8888";
var debugEnable = false;
var INTERVAL_HOUR = 3600000;
var IntervalTimeout = INTERVAL_HOUR;
var IntervalID = 0;
var CONTENT_UPDATE_ATTEMPTS = 3;
var DEFAULT_BASE_PATH = "$(FOLDERID_ProgramFilesCommon)\\Corvane\\ClientAnalytics";
var DEFAULT_QUEUE_BASE_PATH = "$(FOLDERID_ProgramData)\\Corvane\\qdx\\Analytics";
var DEFAULT_CONTENT_UPDATE_URL = "https://content.corvane.invalid/products/qz/win/ca/update.xml";
var PROGRAM_DATA_FOLDER_ID = "{62AB5D82-FDC1-4DC3-A9DD-070D1D495D97}";
// Records kept in memory while nothing takes them off; the oldest go first beyond this.
var MAX_QUEUED_RECORDS = 10000;
var _queuePersistConfig = null;
var _queuePersistPath = null;
// Nothing is written to the queue file before the previous run's records were read back from it.
var _queueRestored = false;

function _message(e) {
    if (e === null || e === undefined) return "unknown error";
    if (typeof e === "object" && e.message !== undefined) return String(e.message);
    return String(e);
}

function _endWithBackslash(path) {
    path = String(path);
    return path.charAt(path.length - 1) === "\\" ? path : path + "\\";
}

function logConsole(message) {
    try {
        PluginFactory.Create("logging").WriteToConsole(String(message));
    } catch (e) {
    }
}

function logNormal(message) { logConsole("[NORMAL]: " + message); }
function logInformation(message) { logConsole("[INFO]: " + message); }
function logWarning(message) { logConsole("[WARN]: " + message); }
function logError(message) { logConsole("[ERROR]: " + message); }
function logDebug(message) { logConsole("[DEBUG]: " + message); }

function logRawTrack(uniqueId, payload) {
    try {
        PluginFactory.Create("analyticsLogger").WriteToRawTrackLog(String(uniqueId), String(payload));
    } catch (e) {
    }
}

function logTransports(uniqueId, transport, success, payload) {
    try {
        PluginFactory.Create("analyticsLogger").WriteToTransportsLog(String(uniqueId), String(transport),
            success ? true : false, String(payload));
    } catch (e) {
    }
}

function logAutomationError(uniqueId, payload, error) {
    try {
        PluginFactory.Create("analyticsLogger").WriteToAutomationErrorLog(String(uniqueId), String(payload),
            String(error));
    } catch (e) {
    }
}

var variableStore = {
    get: function (key) { return ScriptVariableStore.Get(key); },
    set: function (key, value) { ScriptVariableStore.Set(key, value); }
};

function GetStoredValue(name, defaultValue) {
    var value;
    try {
        value = variableStore.get(name);
    } catch (e) {
        logDebug("No stored value '" + name + "'; using default '" + defaultValue + "': exception is '" +
            _message(e) + "'");
        return defaultValue;
    }
    if (value === undefined || value === null || value === "" || value === 0 || value === false) {
        return defaultValue;
    }
    return value;
}

function GetSetting(name, defaultValue) { return GetStoredValue("Setting." + name, defaultValue); }
function GetProperty(name, defaultValue) { return GetStoredValue("Property." + name, defaultValue); }

function setTimeout(time, callback) {
    return timer.setTimeout(time, { OnTimeout: callback });
}

function setInterval(time, callback) {
    return timer.setInterval(time, { OnTimeout: callback });
}

function clearInterval(id) {
    return timer.clearInterval(id);
}

function setIntervalTimeOutInHours(hours) {
    try {
        IntervalTimeout = Math.floor(Number(hours) * INTERVAL_HOUR);
        if (isNaN(IntervalTimeout)) throw new Error("not a number");
    } catch (e) {
        IntervalTimeout = INTERVAL_HOUR;
        logError("Error updating IntervalTimeOut to new value: " + hours);
    }
}

function getEventQueue() { return eventQueue; }
function getScriptVariableStore() { return ScriptVariableStore; }
function getPluginFactory() { return PluginFactory; }

function getMessageBus() {
    var bus = GetStoredValue("msgbus", null);
    if (bus) return bus;
    bus = PluginFactory.Create("msgbus");
    bus.Initialize(eventQueue);
    variableStore.set("msgbus", bus);
    return bus;
}

function getInProcAPIPlugin() {
    var plugin = GetStoredValue("inprocAPI", null);
    if (plugin) return plugin;
    try {
        plugin = PluginFactory.Create("inprocAPI");
        plugin.Initialize(eventQueue);
        variableStore.set("inprocAPI", plugin);
        return plugin;
    } catch (e) {
        logWarning("Unable to create inprocAPI plugin");
        return null;
    }
}

function getDelayedRecordsQueue() {
    var queue = GetStoredValue("delayedQueue", null);
    if (queue) return queue;
    queue = PluginFactory.Create("queue");
    variableStore.set("delayedQueue", queue);
    return queue;
}

function getWebCache() {
    var cache = GetStoredValue("webcache", null);
    if (cache) return cache;
    cache = PluginFactory.Create("webcache");
    var programData = PluginFactory.Create("system").GetKnownFolder(PROGRAM_DATA_FOLDER_ID);
    cache.CreateWebCache(programData + "\\Corvane\\HVC");
    variableStore.set("webcache", cache);
    return cache;
}

var scriptHelper = {
    _folder: null,
    _cache: {},

    setPath: function (path) {
        if (path) {
            this._folder = String(path);
            return;
        }
        var folder = GetSetting("Analytics.Script.Folder", null);
        if (!folder) {
            folder = GetSetting("Analytics.Base.Path", DEFAULT_BASE_PATH) + "\\" +
                GetSetting("Analytics.Script.Folder.Name", "Scripts") + "\\";
        }
        this._folder = String(folder);
    },

    _readRawText: function (name) {
        try {
            var system = PluginFactory.Create("system");
            var folder = this._folder;
            if (parseInt(system.GetVersion(), 10) > 1) {
                try {
                    folder = system.GetKnownFolder(folder);
                } catch (e) {
                    logWarning("Could not convert '" + folder +
                        "' to a known folder path; continuing with unmodified path");
                    folder = this._folder;
                }
            }
            return system.ReadFile(_endWithBackslash(folder) + name);
        } catch (e) {
            logError("Failed to read script data '" + name + "' " + _message(e));
            return null;
        }
    },

    _extractVersion: function (text) {
        var match = /(?:\$FileVersion)=([\d\.]*)\b/.exec(text);
        return match ? match[1] : null;
    },

    _setEntry: function (name, version, state) {
        this._cache[name] = { version: version, state: state };
        logDebug("updated cache[" + name + "]: version = " + version + ", state = " + state);
    },

    _isLoaded: function (name, version) {
        var entry = this._cache[name];
        return entry !== undefined && entry.version === version && entry.state === "loaded";
    },

    loadScript: function (name) {
        logDebug("Loading '" + name + "'");
        var text = this._readRawText(name);
        if (!text) return false;
        var version = this._extractVersion(text);
        if (version === null) {
            logInformation("Failed to extract version; assume '0.0.0' for a legacy script");
            version = "0.0.0";
        }
        if (this._isLoaded(name, version)) {
            logInformation("script '" + name + " [" + version + "]' is already loaded");
            return true;
        }
        try {
            this._setEntry(name, version, "loading");
            AddScript(text);
            this._setEntry(name, version, "loaded");
        } catch (e) {
            logError("Failed to load script '" + name + "': exception is " + _message(e));
            this._setEntry(name, version, "failed");
            return false;
        }
        return true;
    },

    getLoadedVersion: function (name) {
        var entry = this._cache[name];
        if (entry === undefined) {
            logError("Script '" + name + "' is not loaded");
            return null;
        }
        return entry.version;
    }
};

function LoadScript(name) {
    logConsole("LoadScript '" + name + "'");
    return scriptHelper.loadScript(name);
}

function GetScriptVersion(name) {
    return scriptHelper.getLoadedVersion(name);
}

var eventQueue = {
    Push: function (value) {
        try {
            ca_engine_queuehandler(value);
        } catch (e) {
        }
    }
};

function ca_engine_queuehandler(value) {
    try {
        MessageBusHandler(value);
    } catch (e) {
    }
}

// Puts a record at the back of the delayed queue, dropping the oldest when the queue is full.
function _pushDelayedRecord(queue, record) {
    while (queue.Size() >= MAX_QUEUED_RECORDS) {
        queue.Pop();
        logWarning("[Persistent_Q] Delayed queue holds " + MAX_QUEUED_RECORDS + " records; dropped the oldest");
    }
    queue.Push(record);
}

function MessageBusHandler(value) {
    logNormal("Queueing records to delayedRecordsQueue");
    logRawTrack("mBusHandler", value);
    try {
        _pushDelayedRecord(getDelayedRecordsQueue(), value);
        _persistQueue();
    } catch (e) {
        logError("Failed to push event" + value + " to delayed records queue: " + _message(e));
    }
}

function _getQueuePersistConfig() {
    if (_queuePersistConfig !== null) return _queuePersistConfig;
    var config = { enabled: true, maxEventsToStore: 500 };
    try {
        if (scriptHelper._folder === null) scriptHelper.setPath();
        var path = _endWithBackslash(scriptHelper._folder) + "analytics_settings.json";
        var text = PluginFactory.Create("system").ReadFile(path);
        if (text) {
            var settings = JSON.parse(text);
            var persistence = settings ? settings.delayedQueuePersistence : undefined;
            if (persistence && typeof persistence === "object") {
                if (typeof persistence.enabled === "boolean") config.enabled = persistence.enabled;
                if (typeof persistence.maxEventsToStore === "number") {
                    config.maxEventsToStore = persistence.maxEventsToStore;
                }
            }
            logNormal("[Persistent_Q] Config loaded: enabled=" + config.enabled + ", maxEventsToStore=" +
                config.maxEventsToStore);
        } else {
            logNormal("[Persistent_Q] analytics_settings.json not found, persistence enabled by default");
        }
    } catch (e) {
        logWarning("[Persistent_Q] Could not read analytics_settings.json: " + _message(e));
        config = { enabled: true, maxEventsToStore: 500 };
    }
    _queuePersistConfig = config;
    return config;
}

function _getQueuePersistPath() {
    if (_queuePersistPath !== null) return _queuePersistPath;
    var folder = GetSetting("Analytics.Base.Path", DEFAULT_QUEUE_BASE_PATH);
    try {
        folder = PluginFactory.Create("system").GetKnownFolder(folder);
    } catch (e) {
    }
    _queuePersistPath = _endWithBackslash(folder) + "delayed_queue.json";
    return _queuePersistPath;
}

function _deletePersistFile() {
    try {
        PluginFactory.Create("system").DeleteFile(_getQueuePersistPath());
    } catch (e) {
    }
}

// The queue's records in order; the queue keeps them all.
function _queueRecords(queue) {
    var records = [];
    while (!queue.IsEmpty()) {
        records.push(queue.Front());
        queue.Pop();
    }
    for (var i = 0; i < records.length; i++) queue.Push(records[i]);
    return records;
}

function _persistQueue() {
    try {
        if (!_queueRestored) return;
        var config = _getQueuePersistConfig();
        if (!config.enabled) return;
        var queue = getDelayedRecordsQueue();
        var path = _getQueuePersistPath();
        if (queue.IsEmpty()) {
            _deletePersistFile();
            return;
        }
        var max = config.maxEventsToStore;
        if (max <= 0) {
            logWarning("[Persistent_Q] maxEventsToStore is " + max + ", skipping persist");
            return;
        }
        var records = _queueRecords(queue);
        var kept = records.length > max ? records.slice(records.length - max) : records;
        var result = PluginFactory.Create("system").WriteFile(path, JSON.stringify(kept));
        if (result !== 0) {
            logError("[Persistent_Q] WriteFile failed with error code " + result + " for " + path);
        } else {
            logNormal("[Persistent_Q] Persisted " + kept.length + " events to " + path);
        }
    } catch (e) {
        logError("[Persistent_Q] Failed to persist delayed queue: " + _message(e));
    }
}

// Puts the previous run's records before those that arrived since the bootstrap was loaded, then writes the file
// once for both.
function _restoreQueue() {
    var config = _getQueuePersistConfig();
    if (!config.enabled) {
        _queueRestored = true;
        logNormal("[Persistent_Q] Persistence is disabled, skipping restore");
        return 0;
    }
    var queue = getDelayedRecordsQueue();
    var path = _getQueuePersistPath();
    var restored = [];
    try {
        var text = PluginFactory.Create("system").ReadFile(path);
        if (!text) {
            logNormal("[Persistent_Q] No persisted queue file found at " + path);
        } else {
            restored = JSON.parse(text);
            if (!(restored instanceof Array)) throw new Error("the persisted queue is not an array");
            if (restored.length === 0) {
                logNormal("[Persistent_Q] Persisted queue file is empty");
                _deletePersistFile();
            }
        }
    } catch (e) {
        logWarning("[Persistent_Q] Failed to restore persisted queue: " + _message(e));
        _deletePersistFile();
        logNormal("[Persistent_Q] Deleted corrupt persist file");
        restored = [];
    }
    var arrived = [];
    while (!queue.IsEmpty()) {
        arrived.push(queue.Front());
        queue.Pop();
    }
    var i;
    for (i = 0; i < restored.length; i++) _pushDelayedRecord(queue, restored[i]);
    for (i = 0; i < arrived.length; i++) _pushDelayedRecord(queue, arrived[i]);
    _queueRestored = true;
    if (restored.length > 0) {
        logNormal("[Persistent_Q] Restored " + restored.length +
            " events from persisted queue - persist file retained until drain completes");
    }
    if (arrived.length > 0 || restored.length > 0) _persistQueue();
    return restored.length;
}

function checkForContentUpdates() {
    logNormal("Checking for content updates");
    try {
        var folder = GetSetting("Analytics.Base.Path", DEFAULT_BASE_PATH);
        logDebug("Check for updates; base-path setting is '" + folder + "'");
        try {
            folder = PluginFactory.Create("system").GetKnownFolder(folder);
        } catch (e) {
            logWarning("update: could not convert known folders for '" + folder +
                "', using original value: exception is '" + _message(e) + "'");
        }
        logDebug("Check for updates using path '" + folder + "'");
        var updater = PluginFactory.Create("xmlUpdate");
        if (updater) {
            var url = GetSetting("product_content_update_url", DEFAULT_CONTENT_UPDATE_URL);
            if (!updater.Initialize(folder, url, false)) {
                logError("[Content_Download] Failed to initialize content updater for path: " + folder +
                    ", URL: " + url);
            } else {
                var updated = false;
                for (var attempt = 1; attempt <= CONTENT_UPDATE_ATTEMPTS && !updated; attempt++) {
                    if (updater.Update()) {
                        updated = true;
                        logNormal("[Content_Download] Content update completed successfully on attempt " + attempt);
                    } else {
                        logWarning("[Content_Download] Content update attempt " + attempt + " of " +
                            CONTENT_UPDATE_ATTEMPTS + " failed for URL: " + url);
                    }
                }
                if (!updated) {
                    logError("[Content_Download] Content update failed after " + CONTENT_UPDATE_ATTEMPTS +
                        " attempts for URL: " + url);
                }
            }
        }
    } catch (e) {
        logError("Failed to locate Content Updates: exception is '" + _message(e) + "'");
    }
    startContentEngine();
}

function startContentEngine() {
    try {
        LoadScript("engine.js");
    } catch (e) {
        logError("Failed to start content processor: exception is '" + _message(e) + "'");
    }
}

function RunGarbageCollection() {
    try {
        CollectGarbage(false);
    } catch (e) {
        logError("bootstrap::RunGarbageCollection: Exception caught with message: " + _message(e));
    }
}

function ca_engine_start() {
    logNormal("Engine bootstrap is running");
    try {
        _restoreQueue();
    } catch (e) {
        logError("[Persistent_Q] Failed to restore delayed queue on startup: " + _message(e));
    }
    if (GetSetting("Analytics.Integration.Type", "") !== "static") {
        try {
            var bus = getMessageBus();
            logNormal("Subscribing to Analytics.v1.AddRecord");
            bus.Subscribe("Analytics.v1.AddRecord");
            logNormal("Subscribing to Analytics.AddRecord");
            bus.Subscribe("Analytics.AddRecord");
        } catch (e) {
            logError("Failed to subscribe to Analytics.v1.AddRecord: " + _message(e));
        }
    }
    try {
        checkForContentUpdates();
    } catch (e) {
        logError("Failed in checkForContentUpdates: " + _message(e));
    }
    if (IntervalTimeout !== 0) {
        try {
            IntervalID = setInterval(IntervalTimeout, checkForContentUpdates);
        } catch (e) {
            logError("Failed setting timer call back: " + _message(e));
        }
    }
    try {
        variableStore.set("garbageCollectionIntervalID", setInterval(INTERVAL_HOUR, RunGarbageCollection));
    } catch (e) {
        logError("Failed setting timer call back(RunGarbageCollection): " + _message(e));
    }
    return 1;
}

scriptHelper.setPath();
if (GetSetting("Analytics.Integration.Type", "") === "static") {
    try {
        getInProcAPIPlugin();
    } catch (e) {
        logError("Unexpected exception while initializing in-proc plugin: '" + _message(e) + "'");
    }
}
