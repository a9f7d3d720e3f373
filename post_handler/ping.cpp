#include "ping.h"

#include "json_text.h"
#include "mqtt_connection.h"
#include "uploader_config.h"

std::string ping_packet(const char *client_id)
{
    std::string packet = "{";
    json_append_member(packet, "Tag", "Ping");
    packet += ',';
    json_append_member(packet, "Application", "Hardware.SorvikV1");
    packet += ',';
    json_append_member(packet, "SourceID", client_id);
    packet += '}';
    return packet;
}

int send_ping()
{
    if (!mqtt_connected.load())
        return 1;
    const std::string packet = ping_packet(uploader_config.client_id);
    return publish_untracked(log_topic, packet.c_str());
}
