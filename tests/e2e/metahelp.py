"""Helpers of the meta request tests: request documents, answers read back, small peers."""

import re
import xml.etree.ElementTree as ET

ENV_NS = "http://schemas.xmlsoap.org/soap/envelope/"
SOAP_PATH = "///nex/soap"

# A QV_Get of the demo hub: the disks of one agent (three rows).
DISKS = "<QV_Get><table>KXX.DISK</table><targets>web01:KXX</targets><column>ORIGINNODE</column></QV_Get>"

COUNT_SHEET = ('<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
               '<xsl:output method="text"/><xsl:template match="/">rows=<xsl:value-of '
               'select="count(//*[local-name()=\'ROW\'])"/></xsl:template></xsl:stylesheet>')


def envelope(inner):
    return ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s"><SOAP-ENV:Body>%s</SOAP-ENV:Body></SOAP-ENV:Envelope>'
            % (ENV_NS, inner))


def request(kind, rid=None):
    return "<request%s>%s</request>" % (' id="%s"' % rid if rid else "", kind)


class Answer:
    """A SOAP answer: its body's content as text, or its fault."""

    def __init__(self, response):
        self.status = response.status_code
        self.text = response.text
        root = ET.fromstring(response.content)
        body = root.find("{%s}Body" % ENV_NS)
        self.fault = body.find("{%s}Fault" % ENV_NS)
        m = re.search(r"<SOAP-CHK:Success[^>]*>(.*)</SOAP-CHK:Success>", self.text, re.S)
        self.content = m.group(1) if m else None

    @property
    def faultstring(self):
        return self.fault.findtext("faultstring") if self.fault is not None else None

    @property
    def detail(self):
        return self.fault.findtext("detail") if self.fault is not None else None

    @property
    def faultcode(self):
        return self.fault.findtext("faultcode") if self.fault is not None else None

    def rows(self):
        return self.content.count("<ROW>") if self.content else 0
