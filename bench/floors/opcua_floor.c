/* The floor of opcua_ph_source: the same open62541 calls in a bare C program (new client,
 * default configuration, connect, parse and read both nodes, disconnect, delete), timed by
 * phase so that the driver can show where a call's time goes.
 *
 * Usage: opcua_floor ENDPOINT PH_NODE TEMPERATURE_NODE, then call counts on stdin; each answer is
 * "SECONDS CONNECT READS DISCONNECT DELETE PH TEMPERATURE" (the phase times summed over the calls,
 * the readings of the last call). A failed connect ends the program with status 1. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static double read_double(UA_Client *client, const char *node_text) {
    double reading = nan("");
    UA_NodeId node = UA_NODEID_NULL;
    UA_String text = UA_String_fromChars(node_text);
    const UA_StatusCode parsed = UA_NodeId_parse(&node, text);
    UA_clear(&text, &UA_TYPES[UA_TYPES_STRING]);
    if (parsed != UA_STATUSCODE_GOOD) {
        return reading;
    }
    UA_Variant value;
    UA_Variant_init(&value);
    const UA_StatusCode read = UA_Client_readValueAttribute(client, node, &value);
    UA_clear(&node, &UA_TYPES[UA_TYPES_NODEID]);
    if (read == UA_STATUSCODE_GOOD) {
        if (UA_Variant_hasScalarType(&value, &UA_TYPES[UA_TYPES_DOUBLE])) {
            reading = *(const UA_Double *)value.data;
        } else if (UA_Variant_hasScalarType(&value, &UA_TYPES[UA_TYPES_FLOAT])) {
            reading = *(const UA_Float *)value.data;
        }
    }
    UA_clear(&value, &UA_TYPES[UA_TYPES_VARIANT]);
    return reading;
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: opcua_floor ENDPOINT PH_NODE TEMPERATURE_NODE\n");
        return 2;
    }
    char line[64];
    while (fgets(line, sizeof line, stdin) != NULL) {
        const long calls = strtol(line, NULL, 10);
        double connect = 0.0, reads = 0.0, disconnect = 0.0, delete = 0.0, ph = nan(""), temperature = nan("");
        const double start = now();
        for (long i = 0; i < calls; ++i) {
            const double t0 = now();
            UA_Client *client = UA_Client_new();
            UA_ClientConfig_setDefault(UA_Client_getConfig(client));
            if (UA_Client_connect(client, argv[1]) != UA_STATUSCODE_GOOD) {
                UA_Client_delete(client);
                fprintf(stderr, "opcua_floor: connect failed for endpoint %s\n", argv[1]);
                return 1;
            }
            const double t1 = now();
            ph = read_double(client, argv[2]);
            temperature = read_double(client, argv[3]);
            const double t2 = now();
            UA_Client_disconnect(client);
            const double t3 = now();
            UA_Client_delete(client);
            const double t4 = now();
            connect += t1 - t0;
            reads += t2 - t1;
            disconnect += t3 - t2;
            delete += t4 - t3;
        }
        printf("%.9f %.9f %.9f %.9f %.9f %.17g %.17g\n", now() - start, connect, reads, disconnect, delete, ph,
               temperature);
        fflush(stdout);
    }
    return 0;
}
