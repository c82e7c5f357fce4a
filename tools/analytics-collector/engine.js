/*
 * $FileVersion=1.0.0 
 *
 * Rules script served by the loopback analytics collector. It sends the delayed queue's records, and each new one
 * as it arrives, to the collector in Avro mode, and takes a record off the queue (and so off the persisted copy)
 * only once the collector answered it with a 2xx status. Plain ES5.
 */

var engineEventsUrl = "@COLLECTOR_EVENTS_URL@";
var engineRest = null;
var engineSending = false;

function _engineRestClient() {
    if (engineRest !== null) return engineRest;
    var client = PluginFactory.Create("RESTclient");
    client.SetAgentName("analytics-engine");
    client.SetContentFormat("avro", "prod", "0");
    client.SetHttpMode("post");
    client.Connect(engineEventsUrl);
    engineRest = client;
    return client;
}

// The record's Avro body: the unique identifier as event_id, "Hit.GUID" as event_guid, the rest as attributes.
function _engineBody(message) {
    var parsed = JSON.parse(String(message));
    var inner = parsed.payload.payload;
    var record = inner.payload;
    var attributes = {};
    for (var name in record) {
        if (record.hasOwnProperty(name) && name !== "Hit.GUID") attributes[name] = String(record[name]);
    }
    var body = { event_id: String(inner.UniqueIdentifier), additional_attributes: attributes };
    if (record["Hit.GUID"] !== undefined) body.event_guid = String(record["Hit.GUID"]);
    return JSON.stringify(body);
}

// Sends from the front of the queue until it is empty, a send fails, or the engine is stopping.
function engineSendQueued() {
    if (engineSending) return;
    engineSending = true;
    try {
        var queue = getDelayedRecordsQueue();
        while (!queue.IsEmpty() && !GetStoredValue("stop_signal_received", false)) {
            var message = queue.Front();
            var body;
            try {
                body = _engineBody(message);
            } catch (e) {
                logError("engine.js: dropping a record that is not an in-process message: " + _message(e));
                queue.Pop();
                _persistQueue();
                continue;
            }
            var answer = JSON.parse(String(_engineRestClient().SendRequest(body)));
            var status = parseInt(answer.statusCode, 10);
            logTransports("engine.js", "RESTclient", answer.result === "1", body);
            if (answer.result !== "1" || !(status >= 200 && status < 300)) {
                logWarning("engine.js: the collector did not take the record (status " + answer.statusCode + ")");
                break;
            }
            queue.Pop();
            _persistQueue();
        }
    } catch (e) {
        logError("engine.js: sending failed: " + _message(e));
        engineRest = null;
    }
    engineSending = false;
}

var engineQueueHandler = MessageBusHandler;
MessageBusHandler = function (value) {
    engineQueueHandler(value);
    engineSendQueued();
};

logNormal("engine.js loaded; sending to " + engineEventsUrl);
engineSendQueued();
